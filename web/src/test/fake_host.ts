// A stand-in for the desktop host in tests: answers fetches to ipc://localhost/<name>
// from a table of handlers and records every call; events are sent with `emit`. Typed by
// the same command map as the real bridge, so a handler with the wrong shape fails to
// compile.
import { vi } from "vitest";
import type { CommandArgs, CommandName, CommandResult, EventName, HostEvents, HostRawCommands } from "../host/contract";

type Awaitable<T> = T | Promise<T>;
export type RawBody = { bytes: ArrayBuffer; headers: Record<string, string> };
type AnyHandler = (args: any, raw?: RawBody) => unknown;

export class FakeHost {
  calls: { name: string; args: unknown; headers: Record<string, string> }[] = [];
  handlers = new Map<string, AnyHandler>();

  on<K extends CommandName>(name: K, handler: (args: CommandArgs<K>) => Awaitable<CommandResult<K>>): this;
  on<K extends keyof HostRawCommands>(name: K, handler: (args: undefined, raw?: RawBody) => Awaitable<HostRawCommands[K]["result"]>): this;
  on(name: string, handler: AnyHandler): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** The arguments of every call of one command, in order. */
  argsOf<K extends CommandName>(name: K): CommandArgs<K>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args as CommandArgs<K>);
  }

  install(): void {
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      const name = String(url).replace("ipc://localhost/", "");
      const headers = Object.fromEntries(Object.entries((init.headers ?? {}) as Record<string, string>));
      const raw = headers["Content-Type"] === "application/octet-stream";
      const args = raw ? undefined : JSON.parse(String(init.body ?? "{}"));
      this.calls.push({ name, args, headers });
      const handler = this.handlers.get(name);
      if (!handler) return new Response(`Command ${name} not found`, { status: 400 });
      try {
        const value = await handler(args, raw ? { bytes: init.body as ArrayBuffer, headers } : undefined);
        return new Response(JSON.stringify(value ?? null), { status: 200 });
      } catch (error) {
        return new Response(error instanceof Error ? error.message : String(error), { status: 400 });
      }
    });
  }

  emit<E extends EventName>(event: E, payload: HostEvents[E]): void {
    window.__TQ__?.dispatch(event, payload);
  }

  /** Sends a payload as the host would, whatever its shape: for payloads the page must refuse. */
  emitUnchecked(event: string, payload: unknown): void {
    window.__TQ__?.dispatch(event, payload);
  }
}
