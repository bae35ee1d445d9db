import { finalizeEvent, generateSecretKey, getPublicKey } from "nostr-tools/pure";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeClock } from "../test/fake_clock";
import { FakeHost } from "../test/fake_host";
import { FakeRelay } from "../test/fake_relay";
import { until } from "../test/render";
import { ChatConnection, chatConnectionFor, hostSocket } from "./client";
import { chatAttentionCounters, closeChatConnections } from "./open_chats";
import type { NostrEvent } from "./state";

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

const key = generateSecretKey();
const pubkey = getPublicKey(key);

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost();
  host.install();
  host.on("wisp_user_agent", () => "TessavelQuorvan/0.1.61 (desktop)");
  host.on("wisp_close", () => null);
  host.on("ws_send", () => null);
  host.on("wisp_sign", ({ event }) => finalizeEvent(event, key));
});
afterEach(() => vi.unstubAllGlobals());

describe("the host socket", () => {
  test("connects with the chat user agent, passes frames that come before the id, queues early sends", async () => {
    host.on("ws_connect", async () => {
      // The relay's first frame races the answer to ws_connect.
      host.emit("websocket://message", { id: "ws-1", type: "text", data: '["AUTH","c"]' });
      host.emit("websocket://message", { id: "ws-other", type: "text", data: '["AUTH","not ours"]' });
      return "ws-1";
    });
    const got: string[] = [];
    let closed = 0;
    const socket = hostSocket("ws://127.0.0.1:47814", { message: (t) => got.push(t), closed: () => closed++ });
    socket.send('["REQ","a",{}]');
    await flush();
    expect(host.argsOf("ws_connect")).toEqual([{ url: "ws://127.0.0.1:47814", headers: { "User-Agent": "TessavelQuorvan/0.1.61 (desktop)" } }]);
    expect(got).toEqual(['["AUTH","c"]']);
    expect(host.argsOf("ws_send")).toEqual([{ id: "ws-1", message: { type: "text", data: '["REQ","a",{}]' } }]);
    host.emit("websocket://message", { id: "ws-1", type: "close", code: 1001, reason: "" } as never);
    expect(closed).toBe(1);
    socket.send("after");
    await flush();
    expect(host.argsOf("ws_send")).toHaveLength(1);
  });

  test("a socket that cannot connect reports itself closed", async () => {
    host.on("ws_connect", () => {
      throw new Error("connection refused");
    });
    let closed = 0;
    hostSocket("ws://127.0.0.1:1", { message: () => {}, closed: () => closed++ });
    await flush();
    expect(closed).toBe(1);
  });
});

describe("the chat connection", () => {
  const opened = (stateData: unknown, bootstrap: unknown = { relay_url: "ws://bootstrap:1" }) => () => ({
    public_key: pubkey,
    bootstrap,
    state_data: stateData,
  });
  const connection = () =>
    new ChatConnection("entry-1", "tessavel_team", {
      accessToken: async () => "access-1",
      clock: new FakeClock(),
      openSocket: () => ({ send: () => {}, close: () => {} }),
      onOnline: () => () => {},
    });

  test("opens through wisp_open and takes the relay from the state data before the bootstrap", async () => {
    host.on("wisp_open", opened({ relay_url: "ws://state:2", relay_public_key: "AB".repeat(32) }));
    const chat = connection();
    await chat.open();
    expect(host.argsOf("wisp_open")).toEqual([{ connection: "entry-1", clientKey: "tessavel_team", token: "access-1", displayName: null }]);
    expect(chat.status).toEqual({ state: "ready" });
    expect(chat.relayUrl).toBe("ws://state:2");
    expect(chat.relayPublicKey).toBe("ab".repeat(32));
    expect(chat.relay?.state).toBe("connecting");

    const event = await chat.relay!.sign({ kind: 9, content: "hi", tags: [["h", "x"]] });
    expect(host.argsOf("wisp_sign")[0]).toMatchObject({ connection: "entry-1", event: { kind: 9, content: "hi" } });
    expect((event as NostrEvent).pubkey).toBe(pubkey);
  });

  test.each([
    ["chat_open_failed: HTTP 403 (forbidden)", "chat_open_failed"],
    ["Error: chat_not_enabled", "chat_not_enabled"],
    ["connection refused", "connection refused"],
  ])("a failure %s is shown with its code %s", async (text, code) => {
    host.on("wisp_open", () => {
      throw new Error(text);
    });
    const chat = connection();
    await chat.open();
    expect(chat.status).toMatchObject({ state: "error", code });
  });

  test("closing while opening closes the host's connection again; close resets the counters", async () => {
    let answer: (value: unknown) => void = () => {};
    host.on("wisp_open", () => new Promise((resolve) => (answer = resolve)) as never);
    const chat = connection();
    const opening = chat.open();
    await flush();
    chat.close();
    answer(opened({ relay_url: "ws://state:2" })());
    await opening;
    expect(chat.status).toEqual({ state: "idle" });
    expect(chat.relay).toBeNull();
    expect(host.argsOf("wisp_close")).toHaveLength(2);
  });
});

describe("unread messages", () => {
  const a = "c0ffee00-0000-4000-8000-000000000001";
  const b = "c0ffee00-0000-4000-8000-000000000002";
  const friend = generateSecretKey();
  const clock = new FakeClock();
  const now = () => Math.floor(clock.now() / 1000);
  const said = (channel: string, at: number, by = friend) => finalizeEvent({ kind: 9, created_at: at, tags: [["h", channel]], content: "hi" }, by);
  afterEach(() => closeChatConnections());

  test("counted at the start, raised by each new message at once, cleared by reading, counted again after a reconnect", async () => {
    const relay = new FakeRelay(host, [said(a, now() - 100), said(a, now() - 50), said(a, now() - 40, key), said(b, now() - 10)]);
    host.on("wisp_open", () => ({ public_key: pubkey, bootstrap: { relay_url: "ws://127.0.0.1:47814" }, state_data: {} }));
    const chat = chatConnectionFor("entry-1", "tessavel_team", { accessToken: async () => "access-1", clock, onOnline: () => () => {} });
    await chat.open();
    await until(() => expect(chat.relay?.state).toBe("ready"));
    chat.watchChannels([a, b]);
    await until(() => expect([chat.unread(a), chat.unread(b), chatAttentionCounters()]).toEqual([2, 1, [3]]));

    const counts = () => relay.requests.filter((r) => r.type === "COUNT").length;
    const counted = counts();
    relay.publish(said(b, now()));
    await until(() => expect(chatAttentionCounters()).toEqual([4]));
    relay.publish(said(b, now(), key));
    chat.setViewing(a);
    expect([chat.unread(a), chat.attention]).toEqual([0, 2]);
    relay.publish(said(a, now()));
    await flush();
    expect(chat.unread(a)).toBe(0);
    chat.setViewing(null);
    relay.publish(said(a, now() + 1));
    await until(() => expect(chat.unread(a)).toBe(1));
    expect(counts()).toBe(counted);

    relay.drop();
    await until(() => expect(chat.relay?.state).toBe("closed"));
    relay.stored.push(said(b, now() + 2));
    clock.advance(1000);
    await until(() => expect(chat.relay?.state).toBe("ready"));
    // Nothing was marked read here, so the relay's count is every message by others.
    await until(() => expect([chat.unread(a), chat.unread(b)]).toEqual([4, 3]));
    expect(counts()).toBeGreaterThan(counted);
    expect(relay.requests.filter((r) => r.id === "unread")).toHaveLength(2);

    chat.close();
    expect(chat.attention).toBe(0);
  });
});
