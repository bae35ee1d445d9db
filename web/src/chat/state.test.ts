import { finalizeEvent, generateSecretKey } from "nostr-tools/pure";
import { describe, expect, test } from "vitest";
import {
  applyChannelEvent,
  applyChannelEvents,
  applyOlderPage,
  channelId,
  olderPageUntil,
  emptyChannel,
  failureOf,
  memberChannels,
  nextBackoff,
  normalizedRelayUrl,
  type NostrEvent,
  relayStatusText,
  typingNow,
  noUnread,
  unreadCount,
  unreadCounted,
  unreadReceived,
  unreadRestart,
  type UnreadState,
  unreadTotal,
  unreadViewing,
} from "./state";

const alice = generateSecretKey();
const bob = generateSecretKey();
const ev = (key: Uint8Array, kind: number, created_at: number, tags: string[][], content = ""): NostrEvent =>
  finalizeEvent({ kind, created_at, tags, content }, key);

describe("small rules", () => {
  test.each([
    ["wss://Chat.Example.com/relay?x=1", "wss://chat.example.com"],
    ["https://chat.example.com", "wss://chat.example.com"],
    ["ws://127.0.0.1:47814", "ws://127.0.0.1:47814"],
    ["http://LOCALHOST:80/", "ws://localhost"],
  ])("relay %s is named %s", (url, normalized) => expect(normalizedRelayUrl(url)).toBe(normalized));

  test("channel ids are UUIDs, used in lower case", () => {
    expect(channelId("C0FFEE00-0000-4000-8000-00000000000A")).toBe("c0ffee00-0000-4000-8000-00000000000a");
    for (const bad of ["", "general", "c0ffee00-0000-4000-8000-00000000000", "c0ffee00000040008000000000000001"]) {
      expect(() => channelId(bad)).toThrow(expect.objectContaining({ code: "channel_id_invalid" }));
    }
  });

  test("back-off doubles up to 30 s", () => {
    const waits = [1000];
    while (waits.length < 8) waits.push(nextBackoff(waits.at(-1)!));
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  test.each([
    ["chat_open_failed: HTTP 404 (unknown_client)", "chat_open_failed"],
    ["Error: private_key_invalid", "private_key_invalid"],
    ["signature error", "signature error"],
  ])("failure %s has the code %s", (text, code) => expect(failureOf(new Error(text)).code).toBe(code));
});

describe("channels and messages", () => {
  const a = "c0ffee00-0000-4000-8000-000000000001";
  const b = "c0ffee00-0000-4000-8000-000000000002";

  test("membership: the latest event per channel decides", () => {
    const events = [
      ev(alice, 44100, 10, [["h", a]]),
      ev(alice, 44100, 10, [["h", b]]),
      ev(alice, 44101, 20, [["h", b]]),
      ev(alice, 44100, 5, [["h", "C0FFEE00-0000-4000-8000-000000000003"]]),
    ];
    expect(memberChannels(events)).toEqual([a, "c0ffee00-0000-4000-8000-000000000003"]);
  });

  test("messages in time order without doubles; reactions, edits, deletes and typing fold in", () => {
    const first = ev(alice, 9, 100, [["h", a]], "first");
    const second = ev(bob, 9, 200, [["h", a]], "second");
    let view = emptyChannel;
    for (const event of [second, first, second]) view = applyChannelEvent(view, event, 0);
    expect(view.messages.map((m) => m.content)).toEqual(["first", "second"]);

    view = applyChannelEvent(view, ev(bob, 7, 300, [["e", first.id], ["h", a]], "+"), 0);
    view = applyChannelEvent(view, ev(bob, 7, 301, [["e", first.id], ["h", a]], "+"), 0);
    expect(view.messages[0].reactions).toEqual(new Map([["+1", [expect.any(String)]]]));

    view = applyChannelEvent(view, ev(bob, 40003, 310, [["e", first.id]], "not yours"), 0);
    expect(view.messages[0].content).toBe("first");
    view = applyChannelEvent(view, ev(alice, 40003, 311, [["e", first.id]], "first, edited"), 0);
    expect(view.messages[0].content).toBe("first, edited");
    view = applyChannelEvent(view, ev(bob, 5, 320, [["e", first.id]]), 0);
    expect(view.messages).toHaveLength(2);
    view = applyChannelEvent(view, ev(bob, 5, 321, [["e", second.id]]), 0);
    expect(view.messages.map((m) => m.content)).toEqual(["first, edited"]);

    view = applyChannelEvent(view, ev(bob, 20002, 330, [["h", a]]), 1000);
    const bobKey = ev(bob, 1, 0, []).pubkey;
    expect(typingNow(view, 2000, "self")).toEqual([bobKey]);
    expect(typingNow(view, 8000, "self")).toEqual([]);
    view = applyChannelEvent(view, ev(bob, 9, 331, [["h", a]], "done typing"), 1500);
    expect(typingNow(view, 2000, "self")).toEqual([]);
  });
});

describe("pages of older messages", () => {
  const a = "c0ffee00-0000-4000-8000-000000000001";
  const shown = [ev(alice, 9, 500, [["h", a]], "shown")];
  const older = ev(bob, 9, 400, [["h", a]], "older");
  const oldest = ev(bob, 9, 300, [["h", a]], "oldest");
  const view = applyChannelEvents(emptyChannel, shown, 0);
  const contents = (v: typeof view) => v.messages.map((m) => m.content);

  test.each<[string, NostrEvent[], string[], boolean, number]>([
    ["new messages join at the start", [shown[0], older], ["older", "shown"], false, 400],
    ["only messages already shown: the channel is complete", [shown[0]], ["shown"], true, 500],
    ["an empty page: complete", [], ["shown"], true, 500],
    [
      "their reactions and edits fold in with them",
      [older, ev(alice, 7, 600, [["e", older.id], ["h", a]], "+"), ev(bob, 40003, 601, [["e", older.id], ["h", a]], "older, edited")],
      ["older, edited", "shown"],
      false,
      400,
    ],
    // The next page must start before the deleted ones, or it would ask for the same page.
    ["a page of deleted messages only still moves back", [older, oldest, ev(bob, 5, 700, [["e", older.id], ["e", oldest.id]])], ["shown"], false, 300],
  ])("%s", (_, page, shownAfter, complete, nextUntil) => {
    const next = applyOlderPage(view, page, 0);
    expect([contents(next), next.complete, olderPageUntil(next)]).toEqual([shownAfter, complete, nextUntil]);
    if (page.length === 0) return;
    // The same page again brings nothing new.
    expect(applyOlderPage(next, page, 0).complete).toBe(true);
  });
});

describe("unread messages", () => {
  const a = "c0ffee00-0000-4000-8000-000000000001";
  const b = "c0ffee00-0000-4000-8000-000000000002";
  const self = ev(alice, 1, 0, []).pubkey;
  const since = 1000;
  const fromBob = ev(bob, 9, since + 5, [["h", a]], "hi");
  type Step = (s: UnreadState) => UnreadState;
  const start: Step = (s) => unreadRestart(s, [a, b], since);
  const got =
    (event: NostrEvent, lastRead = 0): Step =>
    (s) => unreadReceived(s, event, self, lastRead);
  const counted =
    (channel: string, n: number | null, round?: number): Step =>
    (s) => unreadCounted(s, round ?? s.round, channel, n);
  const viewing =
    (channel: string | null): Step =>
    (s) => unreadViewing(s, channel);

  test.each<[string, Step[], number, number]>([
    ["nothing before the count answers", [start], 0, 0],
    ["the count is the first figure", [start, counted(a, 3), counted(b, 2)], 3, 5],
    ["a new message by someone else adds one at once", [start, counted(a, 3), got(fromBob)], 4, 4],
    ["the same message sent again counts once", [start, got(fromBob), got(fromBob)], 1, 1],
    ["a live message and the count add up in either order", [start, got(fromBob), counted(a, 3)], 4, 4],
    ["the person's own message is not unread", [start, got(ev(alice, 9, since + 5, [["h", a]]))], 0, 0],
    ["an older message is the count's, not counted twice", [start, got(ev(bob, 9, since - 1, [["h", a]]))], 0, 0],
    ["a message already read is not unread", [start, got(fromBob, since + 5)], 0, 0],
    ["reactions and other kinds are not messages", [start, got(ev(bob, 7, since + 5, [["h", a]], "+"))], 0, 0],
    ["a channel the person is not in is not counted", [start, got(ev(bob, 9, since + 5, [["h", "c0ffee00-0000-4000-8000-0000000000ff"]]))], 0, 0],
    ["the channel tag's case does not matter", [start, got(ev(bob, 9, since + 5, [["h", a.toUpperCase()]]))], 1, 1],
    ["reading the channel clears it", [start, counted(a, 3), got(fromBob), viewing(a)], 0, 0],
    ["messages in the channel on screen are read as they come", [start, viewing(a), got(fromBob), counted(a, 3)], 0, 0],
    ["after leaving it, new messages count again", [start, viewing(a), viewing(null), got(fromBob)], 1, 1],
    ["a count for an earlier round is out of date", [start, counted(a, 7, 0)], 0, 0],
    ["an unanswered count leaves the figure alone", [start, counted(a, 2), counted(a, null)], 2, 2],
    ["a reconnect starts again from the new count", [start, counted(a, 3), got(fromBob), start, counted(a, 1)], 1, 1],
  ])("%s", (_, steps, inA, total) => {
    const state = steps.reduce((s, step) => step(s), noUnread);
    expect([unreadCount(state, a), unreadTotal(state)]).toEqual([inA, total]);
  });
});

describe("the relay's state in words", () => {
  const at = (ms: number) => `T${ms}`;
  test.each([
    [{ state: "connecting", failure: null, nextAttemptAt: null }, "Connecting…"],
    [{ state: "authenticating", failure: null, nextAttemptAt: null }, "Signing in to the chat…"],
    [{ state: "ready", failure: null, nextAttemptAt: null }, "Connected"],
    [{ state: "closed", failure: null, nextAttemptAt: 5000 }, "Disconnected. Trying again at T5000."],
    [{ state: "closed", failure: null, nextAttemptAt: null }, "Disconnected."],
    [{ state: "failed", failure: "restricted: not a member", nextAttemptAt: null }, "The chat refused this session: restricted: not a member."],
    [{ state: "failed", failure: "auth_sign_failed", nextAttemptAt: null }, "The chat could not be signed in to: this session could not sign its sign-in."],
  ] as const)("%o", (relay, text) => {
    expect(relayStatusText(relay, at)).toBe(text);
  });
});
