// Each host event is read once, where it enters the page: the decoder of its name turns
// the payload into the type the contract gives it, or finds it malformed, and the bridge
// then drops it with a log. Listeners receive typed values and check nothing again.
import type { EventName, HostEvents } from "./contract";

/** The typed payload, or undefined when the payload is not what the contract says. */
export type Decoder<T> = (payload: unknown) => T | undefined;

type Fields = Record<string, unknown>;
type Check<T> = (value: unknown) => value is T;

const fields = (value: unknown): Fields | undefined =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : undefined;
const isString: Check<string> = (value): value is string => typeof value === "string";
const isNumber: Check<number> = (value): value is number => typeof value === "number" && Number.isFinite(value);
const isCount: Check<number> = (value): value is number => isNumber(value) && Number.isInteger(value) && value >= 0;
const isPresent: Check<unknown> = (value): value is unknown => value !== undefined;
const isAnything: Check<unknown> = (_value): _value is unknown => true;
const orNull =
  <T>(check: Check<T>): Check<T | null> =>
  (value): value is T | null =>
    value === null || check(value);
const stringOr = <T>(value: unknown, otherwise: T): string | T => (isString(value) ? value : otherwise);

/** An object with every field of T, each passing its check; other fields are left out. */
const shape =
  <T>(checks: { [K in keyof T]-?: Check<T[K]> }): Decoder<T> =>
  (payload) => {
    const o = fields(payload);
    if (!o) return undefined;
    const decoded: Fields = {};
    for (const [name, check] of Object.entries<Check<unknown>>(checks)) {
      if (!check(o[name])) return undefined;
      decoded[name] = o[name];
    }
    return decoded as T;
  };

/** One decoder per event the host emits; the map is complete by its type. */
export const eventDecoders: { [E in EventName]: Decoder<HostEvents[E]> } = {
  "quorvan://tick": () => null,
  "deeplink://pending": () => null,
  navigate: (payload) => (isString(payload) ? payload : undefined),
  "websocket://message": shape({ id: isString, type: isString, data: isAnything }),
  "acp://message": shape({ handle: isString, message: isPresent }),
  "acp://exit": shape({ handle: isString, code: orNull(isNumber), stderr_tail: isString }),
  "lima://progress": shape({ op: isString, line: isString }),
  "updater://progress": shape({ downloaded: isCount, total: orNull(isCount) }),
  // A call is answered by its id, so one without an id cannot be served. The rest comes
  // from the calling AI tool through the relay: a field it left out or sent as something
  // else reads as absent, and the call is still answered (as an unknown tool, say).
  "mcp://call": (payload) => {
    const o = fields(payload);
    if (!o || !isNumber(o.id)) return undefined;
    const client = fields(o.client);
    return {
      id: o.id,
      client: { name: stringOr(client?.name, ""), version: stringOr(client?.version, null) },
      program: stringOr(o.program, null),
      tool: stringOr(o.tool, ""),
      arguments: fields(o.arguments) ?? null,
    };
  },
};

/** Decodes one event's payload: the typed value, or undefined for a malformed payload. */
export function decodeEvent<E extends EventName>(event: E, payload: unknown): HostEvents[E] | undefined {
  return eventDecoders[event](payload) as HostEvents[E] | undefined;
}
