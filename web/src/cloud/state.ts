// How the cloud API's answers are read, without any I/O.
import { asSentence, busyMessage, isBusy } from "../http_answer";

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

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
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
