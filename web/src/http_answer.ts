// What an HTTP answer of any of the program's services (the cloud, the sign-in) says
// beyond its body: how long to wait before asking again, and the sentence a busy
// service's answer becomes. Nothing here does I/O.
/** A text as a sentence: a capital first letter and a closing full stop. */
export function asSentence(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return "";
  const capital = trimmed[0].toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(capital) ? capital : capital + ".";
}

/**
 * The seconds a `Retry-After` value asks to wait: whole seconds or an HTTP date; null when
 * absent or unreadable.
 */
export function retryAfterSeconds(value: string | null | undefined, now: number): number | null {
  const text = value?.trim() ?? "";
  if (/^\d+$/.test(text)) return Number(text);
  const at = /[a-z]/i.test(text) ? Date.parse(text) : NaN;
  return Number.isNaN(at) ? null : Math.max(0, Math.ceil((at - now) / 1000));
}

/** The value of a header, named in any case, among the host's header pairs. */
export function headerValue(headers: [string, string][] | undefined, name: string): string | null {
  const wanted = name.toLowerCase();
  return headers?.find(([key]) => key.toLowerCase() === wanted)?.[1] ?? null;
}

/** Whether a status means "busy now, try later": the request itself was fine and may be sent again. */
export function isBusy(status: number): status is 429 | 503 {
  return status === 429 || status === 503;
}

function tryAgain(seconds: number | null): string {
  if (seconds === null || seconds <= 1) return seconds === 1 ? "Try again in 1 second." : "Try again in a moment.";
  if (seconds < 120) return `Try again in ${seconds} seconds.`;
  return `Try again in ${Math.ceil(seconds / 60)} minutes.`;
}

/**
 * What a 429 or 503 tells the person: the service's own sentence when it sent one (a
 * gateway in front of it often sends none), else whose service is busy; then when to try
 * again.
 */
export function busyMessage(service: "cloud" | "sign-in", status: 429 | 503, retryAfter: number | null, own = ""): string {
  const who = service === "cloud" ? "Tessavel’s cloud" : "Tessavel’s sign-in service";
  const what = status === 429 ? "is getting too many requests from this computer" : "is unavailable right now";
  return `${asSentence(own) || `${who} ${what} (HTTP ${status}).`} ${tryAgain(retryAfter)}`;
}
