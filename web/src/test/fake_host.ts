// A stand-in for the desktop host in tests: answers fetches to ipc://localhost/<name>
// from a table of handlers and records every call; events are sent with `emit`.
import { vi } from "vitest";

export type FakeHandler = (args: any, raw?: { bytes: ArrayBuffer; headers: Record<string, string> }) => unknown;

export class FakeHost {
  calls: { name: string; args: unknown; headers: Record<string, string> }[] = [];
  handlers = new Map<string, FakeHandler>();

  on(name: string, handler: FakeHandler): this {
    this.handlers.set(name, handler);
    return this;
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

  emit(event: string, payload: unknown): void {
    window.__TQ__?.dispatch(event, payload);
  }
}
