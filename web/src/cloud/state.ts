// How the cloud API's answers are read, without any I/O.
/** A failed cloud request (the cloud's error body is an `ApiError` from ./api); `message` is one sentence the person can read. */
export class CloudError extends Error {
  constructor(
    /** The HTTP status, or 0 when no answer came. */
    readonly status: number,
    /** The server's code, or "network", "signed_out", "bad_answer", "http_<status>". */
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = "CloudError";
  }
}

/** A text as a sentence: a capital first letter and a closing full stop. */
export function asSentence(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return "";
  const capital = trimmed[0].toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(capital) ? capital : capital + ".";
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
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

/**
 * The result of a 2xx answer, or the CloudError any other answer stands for. `text` is
 * null when the body was not UTF-8; `retryAfter` is the answer's wait in seconds, if any.
 */
export function readAnswer(status: number, text: string | null, retryAfter: number | null = null): unknown {
  const body = text === null ? ({ ok: false } as const) : parseJson(text);
  if (status >= 200 && status <= 299) {
    if (text !== null && text.trim() === "") return null;
    if (!body.ok) throw new CloudError(status, "bad_answer", "The cloud sent an answer that could not be read.");
    return body.value;
  }
  const error: Record<string, unknown> =
    body.ok && typeof body.value === "object" && body.value !== null ? (body.value as Record<string, unknown>) : {};
  const code = typeof error.code === "string" && error.code !== "" ? error.code : `http_${status}`;
  const own = typeof error.message === "string" ? error.message : "";
  if (isBusy(status)) {
    throw new CloudError(status, code === `http_${status}` ? (status === 429 ? "rate_limited" : "unavailable") : code, busyMessage("cloud", status, retryAfter, own));
  }
  const message =
    typeof error.message === "string" && error.message.trim() !== "" ? asSentence(error.message) : `The cloud answered ${status}.`;
  throw new CloudError(status, code, message);
}

/**
 * The organization to act in: the remembered one while the person still belongs to it,
 * else the one the cloud names for them, else their first.
 */
export function chooseOrganization(
  organizations: { uuid: string }[],
  remembered: string | null,
  cloudDefault: string | null,
): string | null {
  const known = (uuid: string | null) => uuid !== null && organizations.some((o) => o.uuid === uuid);
  if (known(remembered)) return remembered;
  if (known(cloudDefault)) return cloudDefault;
  return organizations[0]?.uuid ?? null;
}

/** Local-storage key of the organization a person last chose. */
export function organizationKey(person: string): string {
  return `quorvan.organization.${person}`;
}
