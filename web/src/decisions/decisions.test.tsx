import { afterEach, describe, expect, it, vi } from "vitest";
import { chatAttentionChanged, closeChatConnections, setOpenChat } from "../chat/open_chats";
import type { DecisionBoardListResult } from "../cloud/api";
import { SessionContext } from "../session";
import { TraySync } from "../tray";
import { decision } from "../test/cloud_data";
import { FakeCloud } from "../test/fake_cloud";
import { FakeHost } from "../test/fake_host";
import { button, click, find, mount, until } from "../test/render";
import { settle } from "../test/settle";
import { WindowSession } from "../window_session";
import { TrayAttention } from "./client";
import { DecisionsScreen } from "./screen";
import { attentionOf, boardOrder } from "./state";

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
  vi.unstubAllGlobals();
  history.replaceState(null, "", "/");
});

const mine = decision({ id: "d-mine", title: "Approve the refund", severity: "normal", addressed_to_you: true });
const urgentMine = decision({ id: "d-urgent", title: "Stop the line", severity: "high", addressed_to_you: true });
const others = decision({ id: "d-others", title: "Merge firmware", severity: "high", addressed_to_you: false });

/** A board the fake cloud serves, from which a taken decision leaves. */
function boardCloud(decisions = [mine, urgentMine, others]) {
  let board = [...decisions];
  const cloud = new FakeCloud()
    .on("decision.board.list", (): DecisionBoardListResult => ({ pipelines: board, sessions: [] }))
    .on("decision.take", ({ id, choice }) => {
      board = board.filter((d) => d.id !== id);
      return { id, choice, status: "taken" as const, taken_at: "2026-12-01T12:00:00Z", taken_by: "u" };
    });
  return cloud;
}

describe("the board for the tray and the screen", () => {
  it("lists the person's decisions, urgent first, and counts others' urgent ones", () => {
    expect(boardOrder([others, mine, urgentMine]).map((d) => d.id)).toEqual(["d-urgent", "d-mine", "d-others"]);
    expect(attentionOf([mine, urgentMine, others])).toEqual({
      decisionsWaiting: 2,
      urgentItems: 1,
      trayItems: [
        { id: "d-urgent", label: "Stop the line" },
        { id: "d-mine", label: "Approve the refund" },
      ],
    });
  });

  it("keeps the tray in step with the board and empties it when signed out", async () => {
    const host = new FakeHost().on("set_tray_items", () => null).on("set_attention_count", () => null);
    host.install();
    const session = new WindowSession();
    const cloud = boardCloud();
    // The tray sync does nothing outside the desktop program; this test plays the program.
    const tray = new TrayAttention(session, () => cloud, new TraySync(() => true));
    const stop = tray.start();
    session.signedIn({ uuid: "u", email: null, name: null }, [{ uuid: "o", name: "Acme" }], "o");
    await settle();
    expect(host.argsOf("set_tray_items").at(-1)).toEqual({ items: attentionOf([mine, urgentMine]).trayItems, decisions: 2 });
    expect(host.argsOf("set_attention_count").at(-1)).toEqual({ count: 3 });

    await cloud.op("decision.take", { id: "d-urgent", choice: "approve" });
    host.emit("quorvan://tick", null);
    await settle();
    expect(host.argsOf("set_tray_items").at(-1)).toEqual({ items: [{ id: "d-mine", label: "Approve the refund" }], decisions: 1 });

    session.signedOut();
    await settle();
    expect(host.argsOf("set_tray_items").at(-1)).toEqual({ items: [], decisions: 0 });
    stop();
  });

  it("adds the open chats' unread messages, follows them without reading the board again, and drops them when the chats close", async () => {
    const host = new FakeHost().on("set_tray_items", () => null).on("set_attention_count", () => null);
    host.install();
    const session = new WindowSession();
    const cloud = boardCloud();
    const stop = new TrayAttention(session, () => cloud, new TraySync(() => true)).start();
    session.signedIn({ uuid: "u", email: null, name: null }, [{ uuid: "o", name: "Acme" }], "o");
    await settle();
    const chat = { attention: 4, close: vi.fn() };
    setOpenChat("app-1", chat);
    await settle();
    expect(host.argsOf("set_attention_count").at(-1)).toEqual({ count: 3 + 4 });
    const reads = cloud.calls.length;
    chat.attention = 1;
    chatAttentionChanged();
    await settle();
    expect(host.argsOf("set_attention_count").at(-1)).toEqual({ count: 3 + 1 });
    expect(cloud.calls).toHaveLength(reads);
    closeChatConnections();
    await settle();
    expect(chat.close).toHaveBeenCalled();
    expect(host.argsOf("set_attention_count").at(-1)).toEqual({ count: 3 });
    stop();
  });
});

describe("decisions screen", () => {
  it("opens the decision the address names, and deciding takes it off the board", async () => {
    new FakeHost().on("opener_open_url", () => null).install();
    const cloud = boardCloud([
      { ...mine, facts: [{ label: "Amount", value: "1,240 EUR" }], links: [{ label: "Invoice", url: "https://example.com/i" }, { label: "Bad", url: "javascript:alert(1)" }] },
      others,
    ]);
    history.replaceState(null, "", "/decisions/d-mine");
    const { root, unmount } = await mount(
      <SessionContext.Provider value={{ person: {}, organization: "o", cloud }}>
        <DecisionsScreen />
      </SessionContext.Provider>,
    );
    cleanup = unmount;
    const detail = await until(() => find(root, "[data-decision-detail=d-mine]"));
    expect(detail.textContent).toContain("1,240 EUR");
    expect([...detail.querySelectorAll(".links button")].map((b) => b.textContent)).toEqual(["Invoice"]);

    await click(button(root, "Approve"));
    await until(() => expect(root.querySelector("[role=status]")?.textContent).toBe("Decided “Approve the refund”: Approve."));
    expect(cloud.calls.filter((c) => c.name === "decision.take")).toEqual([{ name: "decision.take", params: { id: "d-mine", choice: "approve" } }]);
    await until(() => expect(root.querySelector("[data-decision=d-mine]")).toBeNull());
    expect(location.pathname).toBe("/decisions");

    // Someone else's decision can be read but not taken.
    await click(find(root, "[data-decision=d-others]"));
    await until(() => find(root, "[data-decision-detail=d-others]"));
    expect(button(root, "Approve").disabled).toBe(true);
  });

  it("says when the decision is gone and when the board cannot be read", async () => {
    history.replaceState(null, "", "/decisions/d-gone");
    const cloud = boardCloud([mine]);
    const { root, unmount } = await mount(
      <SessionContext.Provider value={{ person: {}, organization: "o", cloud }}>
        <DecisionsScreen />
      </SessionContext.Provider>,
    );
    cleanup = unmount;
    await until(() => expect(root.textContent).toContain("This decision isn’t waiting any more"));
    unmount();

    const failing = new FakeCloud().fail("decision.board.list", 500, "The board is down.");
    const second = await mount(
      <SessionContext.Provider value={{ person: {}, organization: "o", cloud: failing }}>
        <DecisionsScreen />
      </SessionContext.Provider>,
    );
    cleanup = second.unmount;
    await until(() => expect(second.root.querySelector("[role=alert]")?.textContent).toContain("Couldn’t load the decisions. The board is down."));
  });
});
