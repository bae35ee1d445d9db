import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { finalizeEvent, generateSecretKey, getPublicKey, type Event } from "nostr-tools/pure";
import { hexToBytes } from "nostr-tools/utils";
import WebSocket from "ws";
import { channels, chatApps, kinds, members } from "../src/chat";
import type { DevCloud } from "../src/server";
import { api, mara, northwind, signIn, startTestCloud, tobi } from "./support";

/** A relay connection that keeps every frame it got, and waits for the one wanted. */
class RelaySocket {
  readonly frames: unknown[][] = [];
  private waiters: (() => void)[] = [];

  private constructor(readonly socket: WebSocket) {
    socket.on("message", (data) => {
      this.frames.push(JSON.parse(data.toString()));
      for (const wake of this.waiters.splice(0)) wake();
    });
  }

  static async open(url: string): Promise<RelaySocket> {
    const socket = new WebSocket(url);
    const relay = new RelaySocket(socket);
    await new Promise((resolve, reject) => socket.once("open", resolve).once("error", reject));
    return relay;
  }

  send(...message: unknown[]): void {
    this.socket.send(JSON.stringify(message));
  }

  async next(match: (frame: unknown[]) => boolean, ms = 3000): Promise<unknown[]> {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this.frames.find(match);
      if (found) {
        this.frames.splice(this.frames.indexOf(found), 1);
        return found;
      }
      if (Date.now() > deadline) throw new Error(`no such frame; got ${JSON.stringify(this.frames)}`);
      await new Promise<void>((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  }

  async challenge(): Promise<string> {
    return (await this.next((f) => f[0] === "AUTH"))[1] as string;
  }

  /** Authenticates with `key`; answers the relay's OK frame. */
  async auth(key: Uint8Array, relayUrl: string, overrides: { challenge?: string; relay?: string } = {}): Promise<unknown[]> {
    const challenge = overrides.challenge ?? (await this.challenge());
    const event = finalizeEvent(
      { kind: kinds.auth, created_at: Math.floor(Date.now() / 1000), tags: [["challenge", challenge], ["relay", overrides.relay ?? relayUrl]], content: "" },
      key,
    );
    this.send("AUTH", event);
    return this.next((f) => f[0] === "OK" && f[1] === event.id);
  }

  /** Every event of a REQ up to its EOSE. */
  async query(id: string, ...filters: object[]): Promise<Event[]> {
    this.send("REQ", id, ...filters);
    await this.next((f) => f[0] === "EOSE" && f[1] === id);
    const events = this.frames.filter((f) => f[0] === "EVENT" && f[1] === id).map((f) => f[2] as Event);
    this.frames.splice(0, this.frames.length, ...this.frames.filter((f) => !(f[0] === "EVENT" && f[1] === id)));
    return events;
  }

  close(): void {
    this.socket.close();
  }
}

describe("chat relay", () => {
  let cloud: DevCloud;
  const sockets: RelaySocket[] = [];
  const open = async () => {
    const socket = await RelaySocket.open(cloud.relayUrl);
    sockets.push(socket);
    return socket;
  };

  before(async () => {
    cloud = await startTestCloud();
  });
  after(async () => {
    for (const socket of sockets) socket.close();
    await cloud.close();
  });

  test("nothing is answered before AUTH", async () => {
    const relay = await open();
    await relay.challenge();
    relay.send("REQ", "early", { kinds: [kinds.message] });
    const closed = await relay.next((f) => f[0] === "CLOSED");
    assert.equal(closed[1], "early");
    assert.match(closed[2] as string, /^auth-required:/);
    const event = finalizeEvent({ kind: kinds.message, created_at: 1, tags: [], content: "hi" }, members[0].secretKey);
    relay.send("EVENT", event);
    assert.deepEqual((await relay.next((f) => f[0] === "OK")).slice(0, 3), ["OK", event.id, false]);
    relay.send("COUNT", "n1", { kinds: [kinds.message] });
    assert.equal((await relay.next((f) => f[0] === "CLOSED"))[1], "n1");
  });

  const wrongAuth: [string, { challenge?: string; relay?: string }][] = [
    ["a wrong challenge", { challenge: "0".repeat(32) }],
    ["another relay in the relay tag", { relay: "ws://127.0.0.1:1" }],
  ];
  for (const [name, overrides] of wrongAuth) {
    test(`AUTH with ${name} is refused`, async () => {
      const relay = await open();
      const challenge = await relay.challenge();
      const ok = await relay.auth(generateSecretKey(), cloud.relayUrl, { challenge, ...overrides });
      assert.equal(ok[2], false);
      relay.send("REQ", "after", { kinds: [kinds.message] });
      assert.match((await relay.next((f) => f[0] === "CLOSED"))[2] as string, /^auth-required:/);
    });
  }

  test("a forged signature is refused and not stored; a member's message is stored and passed on", async () => {
    const writer = await open();
    assert.equal((await writer.auth(members[0].secretKey, cloud.relayUrl))[2], true);
    const reader = await open();
    assert.equal((await reader.auth(members[1].secretKey, cloud.relayUrl))[2], true);
    const channel = channels[0].id;
    await reader.query("live", { kinds: [kinds.message], "#h": [channel], limit: 0 });

    const good = finalizeEvent({ kind: kinds.message, created_at: Math.floor(Date.now() / 1000), tags: [["h", channel]], content: "hello" }, members[0].secretKey);
    const forged = { ...good, content: "changed after signing" };
    writer.send("EVENT", forged);
    const refused = await writer.next((f) => f[0] === "OK" && f[1] === forged.id);
    assert.equal(refused[2], false);
    assert.match(refused[3] as string, /^invalid:/);
    const otherKeySig = { ...good, sig: finalizeEvent({ ...good, tags: [] }, members[0].secretKey).sig };
    writer.send("EVENT", otherKeySig);
    assert.equal((await writer.next((f) => f[0] === "OK" && f[1] === good.id))[2], false);

    writer.send("EVENT", good);
    assert.deepEqual(await writer.next((f) => f[0] === "OK" && f[1] === good.id), ["OK", good.id, true, ""]);
    assert.deepEqual((await reader.next((f) => f[0] === "EVENT" && f[1] === "live"))[2], JSON.parse(JSON.stringify(good)));
    assert.ok(cloud.relay.events.some((e) => e.id === good.id));
    assert.ok(!cloud.relay.events.some((e) => e.content === forged.content));
  });

  test("COUNT is answered to a member; someone outside a channel can neither read, count nor post in it", async () => {
    const channel = channels[2].id;
    const stored = cloud.relay.events.filter((e) => e.kind === kinds.message && e.tags.some((t) => t[0] === "h" && t[1] === channel));
    const member = await open();
    assert.equal((await member.auth(members[1].secretKey, cloud.relayUrl))[2], true);
    member.send("COUNT", "n:unread", { kinds: [kinds.message], "#h": [channel] });
    assert.deepEqual(await member.next((f) => f[0] === "COUNT"), ["COUNT", "n:unread", { count: stored.length }]);

    const relay = await open();
    const stranger = generateSecretKey();
    assert.equal((await relay.auth(stranger, cloud.relayUrl))[2], true);
    for (const type of ["COUNT", "REQ"]) {
      relay.send(type, `${type}:front-desk`, { kinds: [kinds.message], "#h": [channels[0].id, channel] });
      assert.deepEqual(await relay.next((f) => f[0] === "CLOSED"), ["CLOSED", `${type}:front-desk`, "restricted: not a member of this channel"]);
    }
    // Asked without naming a channel, the channel's messages are still not served.
    assert.deepEqual(await relay.query("everything", { kinds: [kinds.message] }), []);
    const event = finalizeEvent({ kind: kinds.message, created_at: Math.floor(Date.now() / 1000), tags: [["h", channel]], content: "let me in" }, stranger);
    relay.send("EVENT", event);
    assert.match((await relay.next((f) => f[0] === "OK"))[3] as string, /^restricted:/);
  });

  test("subscriptions beyond the connection's limit are answered CLOSED; a closed one frees its place", async () => {
    const rules = (body: object) => api(cloud, "/__test/relay/rules", { body: JSON.stringify(body) });
    assert.equal((await rules({ max_subscriptions: 2 })).status, 200);
    try {
      const relay = await open();
      assert.equal((await relay.auth(members[0].secretKey, cloud.relayUrl))[2], true);
      await relay.query("a", { kinds: [kinds.profile] });
      await relay.query("b", { kinds: [kinds.profile] });
      await relay.query("a", { kinds: [kinds.profile], limit: 1 }); // the same id replaces, it does not add
      relay.send("REQ", "c", { kinds: [kinds.profile] });
      assert.deepEqual(await relay.next((f) => f[0] === "CLOSED"), ["CLOSED", "c", "error: too many concurrent REQs (at most 2)"]);
      relay.send("CLOSE", "a");
      assert.equal((await relay.query("c", { kinds: [kinds.profile] })).length, members.length);
    } finally {
      await rules({ max_subscriptions: 20 });
    }
  });

  test("EOSE can come late or never; a CLOSE meanwhile cancels it", async () => {
    const rules = (body: object) => api(cloud, "/__test/relay/rules", { body: JSON.stringify(body) });
    const relay = await open();
    assert.equal((await relay.auth(members[0].secretKey, cloud.relayUrl))[2], true);
    try {
      await rules({ eose_delay_ms: 400 });
      const started = Date.now();
      relay.send("REQ", "late", { kinds: [kinds.profile] });
      await relay.next((f) => f[0] === "EVENT" && f[1] === "late");
      assert.ok(!relay.frames.some((f) => f[0] === "EOSE"), "the stored events come at once, the EOSE later");
      await relay.next((f) => f[0] === "EOSE" && f[1] === "late");
      assert.ok(Date.now() - started >= 350);

      relay.send("REQ", "dropped", { kinds: [kinds.profile] });
      relay.send("CLOSE", "dropped");
      await rules({ eose_delay_ms: null });
      relay.send("REQ", "stalled", { kinds: [kinds.profile] });
      await relay.next((f) => f[0] === "EVENT" && f[1] === "stalled");
      await new Promise((r) => setTimeout(r, 700));
      assert.deepEqual(relay.frames.filter((f) => f[0] === "EOSE"), []);
    } finally {
      await rules({ eose_delay_ms: 0 });
    }
  });

  test("membership queries can be answered empty a given number of times; other queries are served", async () => {
    const rules = async (body: object) => (await api(cloud, "/__test/relay/rules", { body: JSON.stringify(body) })).json;
    const relay = await open();
    assert.equal((await relay.auth(members[0].secretKey, cloud.relayUrl))[2], true);
    const membership = { kinds: [kinds.channelMemberAdded, kinds.channelMemberRemoved], "#p": [members[0].pubkey] };
    const served = (await relay.query("m0", membership)).length;
    assert.ok(served > 0, "the member has channels");
    try {
      assert.equal((await rules({ empty_membership_answers: 2 })).empty_membership_answers, 2);
      assert.equal((await relay.query("profiles", { kinds: [kinds.profile] })).length, members.length, "not a membership query");
      assert.deepEqual(await relay.query("m1", membership), []);
      assert.deepEqual(await relay.query("m2", { ...membership, since: 0 }), []);
      assert.equal((await rules({})).empty_membership_answers, 0, "counted down");
      assert.equal((await relay.query("m3", membership)).length, served);
    } finally {
      await rules({ empty_membership_answers: 0 });
    }
  });

  test("a stopped relay drops its connections and starts again with its events", async () => {
    const before = cloud.relay.events.length;
    const relay = await open();
    const closed = new Promise((resolve) => relay.socket.once("close", resolve));
    await cloud.relay.stop();
    await closed;
    await cloud.relay.start(0);
    const again = await open();
    assert.equal((await again.auth(members[2].secretKey, cloud.relayUrl))[2], true);
    assert.equal(cloud.relay.events.length, before);
  });
});

describe("chat workflow API", () => {
  let cloud: DevCloud;
  let token: string;
  const workflow = async (path: string, method = "GET", body?: unknown, bearer = token) => {
    const response = await fetch(new URL(path, cloud.workflowApiBaseUrl), {
      method,
      headers: { Authorization: `Bearer ${bearer}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, json: (await response.json()) as any };
  };
  const openApp = async (clientKey: string) => {
    const bootstrap = await workflow(`/api/auth/end-user/chat?client_key=${encodeURIComponent(clientKey)}`);
    return workflow("/api/workflows/start", "POST", {
      workflow_type: bootstrap.json.entrypoints.open,
      initial_data: {},
      triggered_by: "api",
      wait_ms: 20000,
    });
  };

  before(async () => {
    cloud = await startTestCloud();
    token = (await signIn(cloud, mara)).access_token;
  });
  after(() => cloud.close());

  test("the bootstrap names the open workflow and the relay; an unknown key is a 404 with its code", async () => {
    const app = chatApps[0];
    const { status, json } = await workflow(`/api/auth/end-user/chat?client_key=${app.client_key}`);
    assert.equal(status, 200);
    assert.equal(json.enabled, true);
    assert.equal(typeof json.entrypoints.open, "string");
    assert.equal(json.relay_url, cloud.relayUrl);
    const disabled = await workflow(`/api/auth/end-user/chat?client_key=${chatApps[2].client_key}`);
    assert.equal(disabled.json.enabled, false);
    const unknown = await workflow("/api/auth/end-user/chat?client_key=tessavel_nobody-here");
    assert.equal(unknown.status, 404);
    assert.equal(unknown.json.code, "unknown_client");
  });

  test("opening hands out a fresh key whose public key is announced and joined to the channels", async () => {
    const app = chatApps[0];
    const first = await openApp(app.client_key);
    const second = await openApp(app.client_key);
    assert.equal(first.json.is_terminal, true);
    assert.equal(first.json.terminal_status, "success");
    const data = first.json.state_data;
    assert.equal(getPublicKey(hexToBytes(data.issue_session.temporary_view_token)), data.public_key);
    assert.notEqual(second.json.state_data.public_key, data.public_key);
    for (const channel of app.channels) assert.ok(cloud.relay.isMember(channel, data.public_key));
    assert.equal(data.relay_url, cloud.relayUrl);
  });

  test("a vaulted key comes only through reveal, and only to the person who opened", async () => {
    const app = chatApps.find((a) => a.credential_path === "reveal")!;
    const started = await openApp(app.client_key);
    const data = started.json.state_data;
    assert.match(data.issue_session.temporary_view_token, /^\[VAULT:/);
    const revealed = await workflow(`/api/workflows/${started.json.workflow_id}/reveal`, "POST");
    const [name, secret] = Object.entries(revealed.json.revealed)[0] as [string, string];
    assert.match(name, /\.temporary_view_token$/);
    assert.equal(getPublicKey(hexToBytes(secret)), data.public_key);
    const other = (await signIn(cloud, tobi)).access_token;
    assert.equal((await workflow(`/api/workflows/${started.json.workflow_id}/reveal`, "POST", undefined, other)).status, 404);
    assert.equal((await workflow("/api/workflows/start", "POST", {}, "not-a-token")).status, 401);
  });

  test("a workflow that is still running at start finishes on the first poll", async () => {
    const app = chatApps.find((a) => a.credential_path === "poll")!;
    const started = await openApp(app.client_key);
    assert.equal(started.json.is_terminal, false);
    const polled = await workflow(`/api/workflows/${started.json.workflow_id}`);
    assert.equal(polled.json.is_terminal, true);
    assert.match(polled.json.state_data.issue_session.temporary_view_token, /^[0-9a-f]{64}$/);
  });

  test("chat.app.list answers the organization's chat apps with their client keys", async () => {
    const { status, json } = await api(cloud, "/api/ops/chat.app.list", { token, organization: northwind.uuid, body: "{}" });
    assert.equal(status, 200);
    assert.deepEqual(
      json.apps.map((a: { client_key: string }) => a.client_key),
      chatApps.filter((a) => a.organization_uuid === northwind.uuid).map((a) => a.client_key),
    );
  });
});
