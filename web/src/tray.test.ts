import { afterEach, describe, expect, it, vi } from "vitest";
import { attentionCount, TraySync, type AttentionState } from "./tray";
import { FakeHost } from "./test/fake_host";

afterEach(() => vi.unstubAllGlobals());

const signedIn: AttentionState = {
  signedIn: true,
  decisionsWaiting: 2,
  urgentItems: 1,
  trayItems: [{ id: "abc", label: "Review the release" }],
  chatCounters: [3, 4],
};

describe("tray sync", () => {
  it("counts decisions and urgent items only when signed in, chat counters always", () => {
    expect(attentionCount(signedIn)).toBe(10);
    expect(attentionCount({ ...signedIn, signedIn: false })).toBe(7);
    expect(attentionCount({ ...signedIn, chatCounters: [] })).toBe(3);
    expect(attentionCount({ ...signedIn, decisionsWaiting: -1, chatCounters: [2 ** 32] })).toBe(2 ** 32 - 1);
  });

  it("sends the count and the menu only when they changed, and an empty menu when signed out", async () => {
    const host = new FakeHost().on("set_attention_count", () => null).on("set_tray_items", () => null);
    host.install();
    const sync = new TraySync(() => true);
    await sync.update(signedIn);
    await sync.update({ ...signedIn });
    await sync.update({ ...signedIn, chatCounters: [9] });
    await sync.update({ ...signedIn, chatCounters: [9] });
    await sync.update({ ...signedIn, signedIn: false });
    expect(host.calls.map((c) => [c.name, c.args])).toEqual([
      ["set_attention_count", { count: 10 }],
      ["set_tray_items", { items: [{ id: "abc", label: "Review the release" }], decisions: 2 }],
      ["set_attention_count", { count: 12 }],
      ["set_attention_count", { count: 7 }],
      ["set_tray_items", { items: [], decisions: 0 }],
    ]);
  });

  it("ignores the host's failures and does nothing outside the desktop program", async () => {
    const host = new FakeHost().on("set_attention_count", () => null).on("set_tray_items", () => {
      throw new Error("no tray");
    });
    host.install();
    await expect(new TraySync(() => true).update(signedIn)).resolves.toBeUndefined();
    const before = host.calls.length;
    await new TraySync(() => false).update(signedIn);
    expect(host.calls.length).toBe(before);
  });
});
