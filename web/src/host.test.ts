import { afterEach, describe, expect, it, vi } from "vitest";
import { eventRetryMs, invoke, invokeRaw, listen, receiveEvents, type EventName } from "./host";
import { FakeHost } from "./test/fake_host";

afterEach(() => vi.unstubAllGlobals());

describe("host bridge", () => {
  it("returns results and rejects with the host's sentence", async () => {
    const host = new FakeHost()
      .on("os_info", () => ({ platform: "linux" }))
      .on("secure_get", () => {
        throw new Error("invalid args `key` for command `secure_get`: missing");
      });
    host.install();
    await expect(invoke("os_info")).resolves.toEqual({ platform: "linux" });
    await expect(invoke("secure_get", {} as never)).rejects.toThrow("invalid args `key` for command `secure_get`: missing");
    await expect(invoke("nope" as never, {} as never)).rejects.toThrow("Command nope not found");
    expect(host.calls.map((c) => c.name)).toEqual(["os_info", "secure_get", "nope"]);
  });

  it("sends raw bytes as an ArrayBuffer with their headers", async () => {
    const host = new FakeHost().on("save_download", (_args, raw) => {
      expect(raw?.bytes).toBeInstanceOf(ArrayBuffer);
      expect(new Uint8Array(raw!.bytes)).toEqual(new Uint8Array([1, 2, 3]));
      return "/tmp/a.txt";
    });
    host.install();
    await expect(invokeRaw("save_download", new Uint8Array([1, 2, 3]), { "x-file-name": "a.txt" })).resolves.toBe(
      "/tmp/a.txt",
    );
    expect(host.calls[0].headers["x-file-name"]).toBe("a.txt");
  });

  it("delivers events to listeners until they stop listening", () => {
    const host = new FakeHost();
    const seen: unknown[] = [];
    const stop = listen("deeplink://pending", (p) => seen.push(p));
    host.emit("deeplink://pending", null);
    host.emit("quorvan://tick", null);
    stop();
    host.emit("deeplink://pending", null);
    expect(seen).toEqual([null]);
  });

  it("dispatches the host's events in order, and asks again after a failed call", async () => {
    const answers: (() => [string, unknown][])[] = [
      () => [
        ["deeplink://pending", null],
        ["quorvan://tick", null],
      ],
      () => {
        throw new Error("the command ended without an answer");
      },
      () => [],
      () => [["deeplink://pending", null]],
    ];
    const pause = new Promise<never>(() => {});
    const host = new FakeHost().on("next_events", () => (answers.length ? answers.shift()!() : pause));
    host.install();
    const seen: string[] = [];
    const stops = [
      listen("deeplink://pending", () => seen.push("deeplink")),
      listen("quorvan://tick", () => seen.push("tick")),
    ];
    const waits: number[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    void receiveEvents(async (ms) => void waits.push(ms));
    await vi.waitFor(() => expect(host.calls).toHaveLength(5));
    expect(seen).toEqual(["deeplink", "tick", "deeplink"]);
    expect(waits).toEqual([eventRetryMs]);
    stops.forEach((stop) => stop());
  });
});

describe("event decoding", () => {
  const call = { id: 7, client: { name: "claude-code", version: "2.1" }, program: "/usr/bin/node", tool: "whoami" };

  // Each event once well-formed (with what listeners receive) and in malformed shapes.
  const cases: { event: EventName; good: unknown; decoded?: unknown; bad: unknown[] }[] = [
    { event: "quorvan://tick", good: null, bad: [] },
    { event: "navigate", good: "attn:d-1", bad: [null, 3, { target: "decisions" }] },
    {
      event: "websocket://message",
      good: { id: "ws-1", type: "text", data: "hi" },
      bad: [null, "text", { id: "ws-1" }, { id: 1, type: "text" }],
    },
    { event: "acp://message", good: { handle: "a1", message: { jsonrpc: "2.0" } }, bad: [{ handle: "a1" }, { message: {} }, []] },
    {
      event: "acp://exit",
      good: { handle: "a1", code: null, stderr_tail: "" },
      bad: [{ handle: "a1", code: "1", stderr_tail: "" }, { handle: "a1", code: 0 }, { code: 0, stderr_tail: "" }],
    },
    { event: "lima://progress", good: { op: "start", line: "booting" }, bad: [{ op: "start" }, { op: "start", line: 5 }] },
    {
      event: "updater://progress",
      good: { downloaded: 10, total: null },
      bad: [{ downloaded: "10", total: 20 }, { downloaded: -1, total: 20 }, { downloaded: 10, total: Number.NaN }, { downloaded: 10 }],
    },
    {
      event: "mcp://call",
      good: { ...call, arguments: { limit: 3 } },
      bad: [null, [], { ...call, id: "7" }, { ...call, id: undefined }],
    },
    // What the calling AI tool leaves out or gets wrong reads as absent: the call is
    // still answered under its id.
    {
      event: "mcp://call",
      good: { id: 8, client: "claude-code", program: 12, tool: ["whoami"], arguments: [1, 2] },
      decoded: { id: 8, client: { name: "", version: null }, program: null, tool: "", arguments: null },
      bad: [],
    },
  ];

  it.each(cases)("hands $event to listeners decoded, and drops it malformed with a log", ({ event, good, decoded, bad }) => {
    const host = new FakeHost();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const stop = listen(event, (payload) => seen.push(payload));
    for (const payload of bad) host.emitUnchecked(event, payload);
    expect(seen).toEqual([]);
    expect(errors).toHaveBeenCalledTimes(bad.length);
    for (const [message] of errors.mock.calls) expect(message).toBe(`the host's ${event} event is malformed; dropped`);
    host.emitUnchecked(event, good);
    expect(seen).toEqual([decoded ?? good]);
    stop();
    errors.mockRestore();
  });

  it("decodes once for every listener, and a failing listener does not keep the event from the others", () => {
    const host = new FakeHost();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const stops = [
      listen("lima://progress", (p) => seen.push(p)),
      listen("lima://progress", () => {
        throw new Error("state code failed");
      }),
      listen("lima://progress", (p) => seen.push(p)),
    ];
    host.emit("lima://progress", { op: "create", line: "ready" });
    expect(seen).toEqual([
      { op: "create", line: "ready" },
      { op: "create", line: "ready" },
    ]);
    expect(seen[0]).toBe(seen[1]);
    expect(errors).toHaveBeenCalledWith("listener for lima://progress failed", expect.any(Error));
    stops.forEach((stop) => stop());
    errors.mockRestore();
  });
});
