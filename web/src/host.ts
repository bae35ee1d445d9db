// The one bridge between the web UI and the desktop host. Commands are POSTed to
// ipc://localhost/<name>; the host answers with JSON, or a non-2xx status whose body is
// the error sentence. Events arrive through window.__TQ__.dispatch: inside the program,
// the page keeps one `next_events` call open, which the host answers with what it has
// to say.

import type {
  CommandArgs,
  CommandName,
  CommandResult,
  EventName,
  HostEvents,
  HostRawCommands,
} from "./host/contract";
import { decodeEvent, eventDecoders } from "./host/events";

export type * from "./host/contract";

type Handler = (payload: unknown) => void;

const listeners = new Map<string, Set<Handler>>();

declare global {
  interface Window {
    __TQ__?: { dispatch: (event: string, payload: unknown) => void };
  }
}

/**
 * Hands an event to its listeners, decoded once: a payload its decoder refuses, or an
 * event the contract does not know, is dropped with a log and reaches no listener.
 */
function dispatch(event: string, payload: unknown): void {
  const handlers = [...(listeners.get(event) ?? [])];
  if (handlers.length === 0) return;
  const decoded = Object.hasOwn(eventDecoders, event) ? decodeEvent(event as EventName, payload) : undefined;
  if (decoded === undefined) {
    console.error(`the host's ${event} event is malformed; dropped`, payload);
    return;
  }
  for (const handler of handlers) {
    try {
      handler(decoded);
    } catch (error) {
      console.error(`listener for ${event} failed`, error);
    }
  }
}

function installDispatcher(): void {
  if (typeof window === "undefined" || window.__TQ__) return;
  window.__TQ__ = { dispatch };
}

const ipcBase = "ipc://localhost/";

/** How long the page waits before asking for events again after a failed call. */
export const eventRetryMs = 1000;

/** Asks the host for its events for as long as the page lives, and dispatches them. */
export async function receiveEvents(wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))): Promise<never> {
  for (;;) {
    let batch: [string, unknown][];
    try {
      batch = await invoke("next_events");
    } catch (error) {
      console.error("the host's events could not be read", error);
      await wait(eventRetryMs);
      continue;
    }
    // Looked up for every event: tests wrap the dispatcher to watch what arrives.
    for (const [event, payload] of batch) window.__TQ__?.dispatch(event, payload);
  }
}

installDispatcher();
if (inDesktopApp()) void receiveEvents();

/** True when the page runs inside the desktop program. */
export function inDesktopApp(): boolean {
  return typeof location !== "undefined" && location.protocol === "app:";
}

async function readAnswer<T>(response: Response): Promise<T> {
  const text = await response.text();
  if (!response.ok) throw new Error(text);
  return (text === "" ? null : JSON.parse(text)) as T;
}

/** Invokes a host command; rejects with the host's error sentence as the message. */
export async function invoke<K extends CommandName>(
  name: K,
  ...rest: {} extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
): Promise<CommandResult<K>> {
  const args = rest[0] ?? {};
  const response = await fetch(ipcBase + name, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return readAnswer<CommandResult<K>>(response);
}

/**
 * Invokes a command that takes raw bytes. The bytes go as an ArrayBuffer: a Blob body
 * would crash the webview's custom-scheme reader. Header values must be Latin-1.
 */
export async function invokeRaw<K extends keyof HostRawCommands>(
  name: K,
  bytes: ArrayBuffer | Uint8Array,
  headers: HostRawCommands[K]["headers"],
): Promise<HostRawCommands[K]["result"]> {
  const body = bytes instanceof Uint8Array ? bytes.slice().buffer : bytes;
  const response = await fetch(ipcBase + name, {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream", ...headers },
    body,
  });
  return readAnswer<HostRawCommands[K]["result"]>(response);
}

/** Listens for a host event; returns the function that stops listening. */
export function listen<E extends EventName>(event: E, handler: (payload: HostEvents[E]) => void): () => void {
  installDispatcher();
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const wrapped = handler as Handler;
  set.add(wrapped);
  return () => {
    listeners.get(event)?.delete(wrapped);
  };
}
