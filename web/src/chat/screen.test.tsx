import { finalizeEvent, generateSecretKey, getPublicKey } from "nostr-tools/pure";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeCloud } from "../test/fake_cloud";
import { FakeHost } from "../test/fake_host";
import { FakeRelay } from "../test/fake_relay";
import { click, find, mount, until } from "../test/render";
import { SessionContext } from "../session";
import { closeChatConnections } from "./open_chats";
import { ChatScreen } from "./screen";
import type { NostrEvent } from "./state";

const channel = "c0ffee00-0000-4000-8000-000000000001";
const sessionKey = generateSecretKey();
const relayKey = generateSecretKey();
const friend = generateSecretKey();
const at = 1_800_000_000;

const stored: NostrEvent[] = [
  finalizeEvent({ kind: 44100, created_at: at, tags: [["h", channel], ["p", getPublicKey(sessionKey)]], content: "" }, relayKey),
  finalizeEvent({ kind: 39000, created_at: at, tags: [["d", channel], ["name", "general"]], content: "" }, relayKey),
  finalizeEvent({ kind: 0, created_at: at, tags: [], content: JSON.stringify({ name: "Jonas" }) }, friend),
  finalizeEvent({ kind: 9, created_at: at + 1, tags: [["h", channel]], content: "Hello **there**" }, friend),
  finalizeEvent({ kind: 9, created_at: at + 2, tags: [["h", channel]], content: '<img src=x onerror="window.hacked=1">' }, friend),
];

function fakeRelay(host: FakeHost, answer?: (event: NostrEvent) => [boolean, string]) {
  return new FakeRelay(host, stored, { answer });
}

let host: FakeHost;
let cleanup: (() => void) | null = null;
beforeEach(() => {
  host = new FakeHost();
  host.install();
  host
    .on("wisp_user_agent", () => "TessavelQuorvan/0.1.61 (desktop)")
    .on("wisp_close", () => null)
    .on("wisp_sign", ({ event }) => finalizeEvent(event, sessionKey))
    .on("wisp_open", () => ({ public_key: getPublicKey(sessionKey), bootstrap: { relay_url: "ws://127.0.0.1:47814" }, state_data: {} }));
});
afterEach(() => {
  cleanup?.();
  closeChatConnections();
  vi.unstubAllGlobals();
  localStorage.clear();
});

async function openChat() {
  const cloud = new FakeCloud().on("chat.app.list", () => ({
    apps: [{ id: "app-1", name: "Team chat", description: "The team", client_key: "tessavel_team-chat" }],
  }));
  const { root, unmount } = await mount(
    <SessionContext.Provider value={{ person: {}, organization: cloud.organization, cloud }}>
      <ChatScreen accessToken={async () => "access-1"} />
    </SessionContext.Provider>,
  );
  cleanup = unmount;
  await click(await until(() => find(root, "[data-chat-app='tessavel_team-chat']")));
  return root;
}

describe("the chat screen", () => {
  test("opens a chat app and shows its channel's messages, rendered safely", async () => {
    fakeRelay(host);
    const root = await openChat();
    expect(host.argsOf("wisp_open")[0]).toMatchObject({ connection: "app-1", clientKey: "tessavel_team-chat", token: "access-1" });
    await until(() => expect(find(root, "[data-chat-state]").dataset.chatState).toBe("ready"));
    await until(() => expect(find(root, "[data-channel]").textContent).toContain("general"));
    await until(() => expect(root.querySelectorAll(".chat-message")).toHaveLength(2));
    await until(() => expect(find(root, ".chat-text strong").textContent).toBe("there"));
    expect(root.querySelector(".chat-messages img")).toBeNull();
    expect(root.textContent).toContain('<img src=x onerror="window.hacked=1">');
    // The author's profile is verified apart from the messages and may come after them.
    await until(() => expect(root.textContent).toContain("Jonas"));
  });

  test("a sent message is signed by the host, published and shown; a refusal is said", async () => {
    let refuse = false;
    const relay = fakeRelay(host, () => (refuse ? [false, "restricted: not a member of this channel"] : [true, ""]));
    const root = await openChat();
    const box = await until(() => find<HTMLTextAreaElement>(root, ".chat-composer textarea"));
    await until(() => expect(root.querySelectorAll(".chat-message")).toHaveLength(2));
    const type = async (text: string) => {
      await act(() => {
        box.value = text;
        box.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(() => {
        box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      });
    };
    await type("from the window");
    await until(() => expect(root.querySelectorAll(".chat-message")).toHaveLength(3));
    const sent = relay.published.find((e) => e.kind === 9)!;
    expect(sent).toMatchObject({ pubkey: getPublicKey(sessionKey), content: "from the window", tags: [["h", channel]] });
    expect(relay.published.some((e) => e.kind === 20002)).toBe(true);
    expect(box.value).toBe("");

    const first = root.querySelector<HTMLElement>(".chat-message")!;
    await click(find(first, "button[aria-label='Agree (+1)']"));
    await until(() => expect(find(first, ".reaction").textContent).toBe("+1 1"));
    expect(relay.published.find((e) => e.kind === 7)!.tags).toEqual([["e", first.dataset.messageId], ["p", first.dataset.author], ["h", channel]]);

    refuse = true;
    await type("and again");
    await until(() => expect(find(root, ".chat-composer [role=alert]").textContent).toContain("not a member of this channel"));
    expect(box.value).toBe("and again");
  });

  test("the person edits and deletes their own message; others' messages offer neither", async () => {
    const relay = fakeRelay(host);
    const root = await openChat();
    const box = await until(() => find<HTMLTextAreaElement>(root, ".chat-composer textarea"));
    await until(() => expect(root.querySelectorAll(".chat-message")).toHaveLength(2));
    expect(root.textContent).not.toContain("Edit");
    const enter = async (area: HTMLTextAreaElement, text: string) => {
      await act(() => {
        area.value = text;
        area.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(() => {
        area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      });
    };
    await enter(box, "typo hier");
    const mine = await until(() => {
      const found = [...root.querySelectorAll<HTMLElement>(".chat-message")].find((m) => m.textContent!.includes("typo hier"));
      expect(found).toBeDefined();
      return found!;
    });
    const id = mine.dataset.messageId!;
    const row = () => find(root, `[data-message-id='${id}']`);

    await click([...row().querySelectorAll("button")].find((b) => b.textContent === "Edit")!);
    await enter(find<HTMLTextAreaElement>(row(), ".chat-edit textarea"), "typo here");
    await until(() => expect(find(row(), ".chat-text").textContent!.trim()).toBe("typo here"));
    expect(relay.published.find((e) => e.kind === 40003)).toMatchObject({ content: "typo here", tags: [["e", id], ["h", channel]] });

    await click([...row().querySelectorAll("button")].find((b) => b.textContent === "Delete")!);
    await click(find(row(), ".chat-confirm button"));
    await until(() => expect(root.querySelector(`[data-message-id='${id}']`)).toBeNull());
    expect(relay.published.find((e) => e.kind === 5)).toMatchObject({ pubkey: getPublicKey(sessionKey), tags: [["e", id], ["h", channel]] });
  });

  test("a chat that cannot be opened says why and offers to try again", async () => {
    host.on("wisp_open", () => {
      throw new Error("chat_not_enabled");
    });
    const root = await openChat();
    const error = await until(() => find(root, "[data-chat-error]"));
    expect(error.dataset.chatError).toBe("chat_not_enabled");
    expect(error.textContent).toContain("Try again");
  });

  test("leaving the section keeps the chat open and coming back shows it; the session's end closes it", async () => {
    fakeRelay(host);
    const root = await openChat();
    await until(() => expect(find(root, "[data-chat-state]").dataset.chatState).toBe("ready"));
    cleanup?.();
    cleanup = null;
    expect(host.argsOf("wisp_close")).toHaveLength(0);

    const again = await openChat();
    await until(() => expect(again.querySelectorAll(".chat-message")).toHaveLength(2));
    expect(host.argsOf("wisp_open")).toHaveLength(1);
    closeChatConnections();
    expect(host.argsOf("wisp_close")).toEqual([{ connection: "app-1" }]);
  });

  test("a dropped relay says when it tries again; Retry now reconnects at once, without doubled messages", async () => {
    fakeRelay(host);
    const root = await openChat();
    await until(() => expect(root.querySelectorAll(".chat-message")).toHaveLength(2));
    host.emit("websocket://message", { id: "ws-1", type: "close" });
    const state = await until(() => {
      expect(find(root, "[data-chat-state]").dataset.chatState).toBe("closed");
      return find(root, "[data-chat-state]");
    });
    expect(state.textContent).toMatch(/^Disconnected\. Trying again at .+\.Retry now$/);
    await click(find(state, "button"));
    await until(() => expect(find(root, "[data-chat-state]").dataset.chatState).toBe("ready"));
    expect(host.argsOf("ws_connect")).toHaveLength(2);
    await until(() => expect(host.argsOf("ws_send").filter((a) => a.message.data?.startsWith('["REQ","c:'))).toHaveLength(2));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect([...root.querySelectorAll<HTMLElement>(".chat-message")].map((m) => m.dataset.messageId)).toEqual(
      stored.filter((e) => e.kind === 9).map((e) => e.id),
    );
  });

  test("older messages load on scrolling up, with the reactions, edits and deletions they had", async () => {
    // Three changes and the newest 97 messages fill the first page of 100 events.
    const page = Array.from({ length: 110 }, (_, i) =>
      finalizeEvent({ kind: 9, created_at: at + 10 + i, tags: [["h", channel]], content: `message ${i}` }, friend),
    );
    const later = (kind: number, target: NostrEvent, content = "", key = friend) =>
      finalizeEvent({ kind, created_at: at + 500, tags: [["e", target.id], ["h", channel]], content }, key);
    const relay = new FakeRelay(host, [
      ...stored,
      ...page,
      later(7, page[0], "+", relayKey),
      later(40003, page[0], "message 0, edited"),
      later(5, page[1]),
    ]);
    const root = await openChat();
    const list = await until(() => find(root, ".chat-messages[role=log]"));
    // Every event's signature is verified in JavaScript here, which takes a while.
    await until(() => expect(find(root, ".chat-list").dataset.messages).toBe("97"), 2000);
    await act(() => {
      list.dispatchEvent(new Event("scroll"));
    });
    await until(() => expect(find(root, ".chat-list").dataset.messages).toBe("111"), 2000);
    const first = await until(() => find(root, `[data-message-id='${page[0].id}']`));
    expect(find(first, ".chat-text").textContent!.trim()).toBe("message 0, edited");
    expect(find(first, ".reaction").textContent).toBe("+1 1");
    expect(root.querySelector(`[data-message-id='${page[1].id}']`)).toBeNull();
    const changes = relay.requests.find((r) => r.id.endsWith(":changes"))!;
    expect(changes.filters).toEqual([
      { kinds: [7, 5, 9005, 40003], "#h": [channel], "#e": expect.arrayContaining([page[0].id, page[1].id, page[13].id]) },
    ]);
  }, 60_000);
});

describe("opening one chat from a link or an AI tool", () => {
  const second = "c0ffee00-0000-4000-8000-000000000002";
  const conversation = { id: "c1000000-0000-4000-8000-000000000001", title: "Refund policy questions", mode: "chat" as const, updated_at: "2026-12-01T10:00:00Z", messages: 6, preview: "Can we refund twice?", user_uuid: "u1" };

  async function openAt(id: string) {
    new FakeRelay(host, [
      ...stored,
      finalizeEvent({ kind: 44100, created_at: at, tags: [["h", second], ["p", getPublicKey(sessionKey)]], content: "" }, relayKey),
      finalizeEvent({ kind: 39000, created_at: at, tags: [["d", second], ["name", "random"]], content: "" }, relayKey),
      finalizeEvent({ kind: 9, created_at: at + 3, tags: [["h", second]], content: "in random" }, friend),
    ]);
    const cloud = new FakeCloud()
      .on("chat.app.list", () => ({ apps: [{ id: "app-1", name: "Team chat", description: "The team", client_key: "tessavel_team-chat" }] }))
      .on("data.chat.conversations.list", () => ({ conversations: [conversation] }));
    history.replaceState(null, "", "/chat/" + encodeURIComponent(id));
    const { root, unmount } = await mount(
      <SessionContext.Provider value={{ person: { sub: "u1" }, organization: cloud.organization, cloud }}>
        <ChatScreen accessToken={async () => "access-1"} />
      </SessionContext.Provider>,
    );
    cleanup = () => {
      unmount();
      history.replaceState(null, "", "/");
    };
    return root;
  }

  test("a channel's id opens its chat on that channel, not the first", async () => {
    const root = await openAt(second.toUpperCase());
    await until(() => expect(find(root, "[data-channel][aria-current=true]").dataset.channel).toBe(second));
    await until(() => expect(find(root, ".chat-channel h3").textContent).toBe("# random"));
    await until(() => expect(find(root, ".chat-message .chat-text").textContent).toContain("in random"));
  });

  test.each([
    ["a conversation's id shows that conversation", conversation.id, ".chat-conversation h2", "Refund policy questions"],
    ["a channel the person is not in is said so", "c0ffee00-0000-4000-8000-00000000dead", "[data-chat-target=missing]", "That channel isn’t one of your channels in Team chat."],
    ["an id that names nothing is said so", "nothing-here", "[data-chat-target=missing]", "That chat couldn’t be found: it isn’t one of your chat apps, conversations or channels in this organization."],
  ])("%s", async (_, id, selector, text) => {
    const root = await openAt(id);
    await until(() => expect(find(root, selector).textContent).toBe(text));
  });
});

describe("chat links", () => {
  test("a pasted link resolves to its chat app, which opens and stays in the list; a bad link is explained", async () => {
    fakeRelay(host);
    host.on("wisp_resolve_link", ({ link }) => {
      if (link === "http://chat.example.com") throw new Error("link_invalid");
      return { client_key: "tessavel_shop-chat", app_name: "Shop chat", identity_app_uuid: "ia-7", chat_url: "https://shop.example.com", logo_url: null };
    });
    const root = await openChat();
    const input = find<HTMLInputElement>(root, "#chat-link");
    const paste = async (text: string) => {
      await act(() => {
        input.value = text;
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await click(find(root, ".chat-link button"));
    };
    await paste("http://chat.example.com");
    await until(() => expect(find(root, ".chat-link [role=alert]").textContent).toContain("That is not a chat link."));

    await paste("shop.example.com/some/page");
    await until(() => expect(host.argsOf("wisp_open").map((a) => [a.connection, a.clientKey])).toContainEqual(["ia-7", "tessavel_shop-chat"]));
    expect(find(root, "[data-chat-app='tessavel_shop-chat']").getAttribute("aria-pressed")).toBe("true");
    expect(root.querySelector(".chat-link [role=alert]")).toBeNull();

    cleanup?.();
    const again = await openChat();
    expect(find(again, "[data-chat-app='tessavel_shop-chat']").textContent).toContain("Shop chat");
  });
});
