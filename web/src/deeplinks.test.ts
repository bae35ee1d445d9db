import { afterEach, describe, expect, it, vi } from "vitest";
import { DeepLinkInbox } from "./deeplinks";
import { parseDeepLink } from "./navigation";
import { FakeHost } from "./test/fake_host";

afterEach(() => vi.unstubAllGlobals());

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("deep link inbox", () => {
  it("takes links at start and on each pending event, and opens the last once signed in", async () => {
    const queue: string[][] = [["tessavel-quorvan://a", "tessavel-quorvan://b"], [], ["tessavel-quorvan://c"]];
    const host = new FakeHost().on("deeplink_take", () => queue.shift() ?? []);
    host.install();
    const opened: string[] = [];
    const inbox = new DeepLinkInbox((link) => opened.push(link));
    const stop = inbox.start();
    await settle();
    expect(opened).toEqual([]);
    inbox.setSignedIn(true);
    expect(opened).toEqual(["tessavel-quorvan://b"]);

    host.emit("deeplink://pending", null);
    await settle();
    expect(opened).toEqual(["tessavel-quorvan://b"]);
    host.emit("deeplink://pending", null);
    await settle();
    expect(opened).toEqual(["tessavel-quorvan://b", "tessavel-quorvan://c"]);

    stop();
    host.emit("deeplink://pending", null);
    await settle();
    expect(host.calls.filter((c) => c.name === "deeplink_take")).toHaveLength(3);
  });

  it("keeps going when the host fails or answers something else", async () => {
    const answers: unknown[] = [new Error("down"), { not: "a list" }, ["tessavel-quorvan://x"]];
    new FakeHost()
      .on("deeplink_take", () => {
        const next = answers.shift();
        if (next instanceof Error) throw next;
        // The host's answer is outside data: the inbox must cope with any shape.
        return next as string[];
      })
      .install();
    const opened: string[] = [];
    const inbox = new DeepLinkInbox((link) => opened.push(link));
    inbox.setSignedIn(true);
    for (let i = 0; i < 3; i++) await inbox.take();
    expect(opened).toEqual(["tessavel-quorvan://x"]);
  });

  it("hands on the last link that opens something, skipping ones that open nothing", async () => {
    new FakeHost().on("deeplink_take", () => ["tessavel-quorvan://open/decision/a", "tessavel-quorvan://open/nothing"]).install();
    const opened: string[] = [];
    const inbox = new DeepLinkInbox((link) => opened.push(link), (link) => parseDeepLink(link) !== null);
    inbox.setSignedIn(true);
    await inbox.take();
    expect(opened).toEqual(["tessavel-quorvan://open/decision/a"]);
  });
});
