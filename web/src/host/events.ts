// Each host event is read once, where it enters the page: the decoder of its name turns
// the payload into the type the contract gives it, or finds it malformed, and the bridge
// then drops it with a log. Listeners receive typed values and check nothing again.
import type { EventName, HostEvents } from "./contract";

/** The typed payload, or undefined when the payload is not what the contract says. */
export type Decoder<T> = (payload: unknown) => T | undefined;

type Fields = Record<string, unknown>;

const fields = (value: unknown): Fields | undefined =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : undefined;
const isString = (value: unknown): value is string => typeof value === "string";
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const isCount = (value: unknown): value is number => isNumber(value) && Number.isInteger(value) && value >= 0;
const stringOr = <T>(value: unknown, otherwise: T): string | T => (isString(value) ? value : otherwise);

/** One decoder per event the host emits; the map is complete by its type. */
export const eventDecoders: { [E in EventName]: Decoder<HostEvents[E]> } = {
  "quorvan://tick": () => null,
  "deeplink://pending": () => null,
  navigate: (payload) => (isString(payload) ? payload : undefined),
  "websocket://message": (payload) => {
    const o = fields(payload);
    if (!o || !isString(o.id) || !isString(o.type)) return undefined;
    return { id: o.id, type: o.type, data: o.data };
  },
  "acp://message": (payload) => {
    const o = fields(payload);
    if (!o || !isString(o.handle) || !("message" in o)) return undefined;
    return { handle: o.handle, message: o.message };
  },
  "acp://exit": (payload) => {
    const o = fields(payload);
    if (!o || !isString(o.handle) || !(o.code === null || isNumber(o.code)) || !isString(o.stderr_tail)) return undefined;
    return { handle: o.handle, code: o.code, stderr_tail: o.stderr_tail };
  },
  "lima://progress": (payload) => {
    const o = fields(payload);
    if (!o || !isString(o.op) || !isString(o.line)) return undefined;
    return { op: o.op, line: o.line };
  },
  "updater://progress": (payload) => {
    const o = fields(payload);
    if (!o || !isCount(o.downloaded) || !(o.total === null || isCount(o.total))) return undefined;
    return { downloaded: o.downloaded, total: o.total };
  },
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
