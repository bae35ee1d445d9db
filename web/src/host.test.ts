import { afterEach, describe, expect, it, vi } from "vitest";
import { eventRetryMs, invoke, invokeRaw, listen, receiveEvents } from "./host";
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
