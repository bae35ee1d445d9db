import { finalizeEvent, generateSecretKey, getPublicKey } from "nostr-tools/pure";
import { describe, expect, test } from "vitest";
import { FakeClock } from "../test/fake_clock";
import { type OpenSocket, RelayClient, remoteSigner, type Signer, type SocketHandlers } from "./relay";
import { applyChannelEvents, ChatError, checkEvent, emptyChannel, type NostrEvent } from "./state";
import { batchVerifier, type EventVerifier } from "./verify";
import { type VerifyAnswer, type VerifyRequest, workerChecks } from "./worker_verifier";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** The relay's end of the sockets the client opens, one after the other. */
class FakeRelay {
  sockets: { handlers: SocketHandlers; sent: unknown[][]; closed: boolean }[] = [];
  open: OpenSocket = (_url, handlers) => {
    const socket = { handlers, sent: [] as unknown[][], closed: false };
    this.sockets.push(socket);
    return {
      send: (text) => socket.sent.push(JSON.parse(text)),
      close: () => {
        socket.closed = true;
      },
    };
  };
  get current() {
    return this.sockets[this.sockets.length - 1];
  }
  say(...frame: unknown[]): void {
    this.current.handlers.message(JSON.stringify(frame));
  }
  sent(type: string): unknown[][] {
    return this.current.sent.filter((f) => f[0] === type);
  }
  /** Drops the connection as a relay restart would. */
  drop(): void {
    this.current.closed = true;
    this.current.handlers.closed();
  }
  async accept(): Promise<void> {
    this.say("AUTH", "challenge-1");
    await flush();
    const auth = this.sent("AUTH").at(-1)![1] as NostrEvent;
    this.say("OK", auth.id, true, "");
  }
}

const key = generateSecretKey();
const localSigner: Signer = {
  pubkey: getPublicKey(key),
  sign: async (t) =>
    finalizeEvent({ kind: t.kind, content: t.content ?? "", tags: (t.tags ?? []) as string[][], created_at: t.created_at ?? 1_800_000_000 }, key),
};

function setup(options: { signer?: Signer; url?: string; verifier?: EventVerifier; relayPublicKey?: string | null } = {}) {
  const relay = new FakeRelay();
  const clock = new FakeClock();
  const online = new Set<() => void>();
  const client = new RelayClient({
    url: options.url ?? "wss://Chat.Example:7000/relay",
    signer: options.signer ?? localSigner,
    openSocket: relay.open,
    clock,
    verifier: options.verifier,
    relayPublicKey: options.relayPublicKey,
    onOnline: (handler) => {
      online.add(handler);
      return () => online.delete(handler);
    },
  });
  const goOnline = () => online.forEach((handler) => handler());
  return { relay, clock, client, goOnline };
}

async function ready(options: Parameters<typeof setup>[0] = {}) {
  const parts = setup(options);
  const connected = parts.client.connect();
  await parts.relay.accept();
  expect(await connected).toBe(true);
  return parts;
}

const other = generateSecretKey();
const message = (content: string, created_at = 1_800_000_000) =>
  finalizeEvent({ kind: 9, content, tags: [["h", "c0ffee00-0000-4000-8000-000000000001"]], created_at }, other);

describe("authentication", () => {
  test("the AUTH event carries the challenge and the normalized relay; OK makes the client ready", async () => {
    const { relay, client } = setup();
    const states: string[] = [];
    client.onState((s) => states.push(s));
    const connected = client.connect();
    relay.say("AUTH", "abc");
    await flush();
    const auth = relay.sent("AUTH")[0][1] as NostrEvent;
    expect(auth.kind).toBe(22242);
    expect(auth.tags).toEqual([
      ["challenge", "abc"],
      ["relay", "wss://chat.example:7000"],
    ]);
    relay.say("OK", auth.id, true, "");
    expect(await connected).toBe(true);
    expect(states).toEqual(["connecting", "authenticating", "ready"]);
  });

  test("a rejected AUTH fails the client with the relay's message and does not reconnect", async () => {
    const { relay, client, clock } = setup();
    const connected = client.connect();
    relay.say("AUTH", "abc");
    await flush();
    relay.say("OK", (relay.sent("AUTH")[0][1] as NostrEvent).id, false, "auth-required: not you");
    expect(await connected).toBe(false);
    expect(client.state).toBe("failed");
    expect(client.failure).toBe("auth-required: not you");
    expect(relay.current.closed).toBe(true);
    clock.advance(60_000);
    expect(relay.sockets).toHaveLength(1);
  });

  test("an AUTH that cannot be signed fails with auth_sign_failed", async () => {
    const { relay, client } = setup({ signer: { pubkey: localSigner.pubkey, sign: () => Promise.reject(new Error("no")) } });
    const connected = client.connect();
    relay.say("AUTH", "abc");
    expect(await connected).toBe(false);
    expect(client.failure).toBe("auth_sign_failed");
  });
});

describe("flow control", () => {
  const sub = (id: string, extra: object = {}) => ({ id, filters: [{ kinds: [9] }], onEvent: () => {}, ...extra });

  test("three subscriptions send two REQs; the third goes out at the first EOSE", async () => {
    const { relay, client } = await ready();
    client.subscribe(sub("a"));
    client.subscribe(sub("b"));
    client.subscribe(sub("c"));
    expect(relay.sent("REQ").map((f) => f[1])).toEqual(["a", "b"]);
    relay.say("EOSE", "a");
    expect(relay.sent("REQ").map((f) => f[1])).toEqual(["a", "b", "c"]);
  });

  test("a REQ without an end frees its slot after 10 s", async () => {
    const { relay, client, clock } = await ready();
    for (const id of ["a", "b", "c"]) client.subscribe(sub(id));
    clock.advance(9_999);
    expect(relay.sent("REQ")).toHaveLength(2);
    clock.advance(1);
    expect(relay.sent("REQ").map((f) => f[1])).toEqual(["a", "b", "c"]);
  });

  test("an empty answer is asked again after 600 ms and 2000 ms, then ends", async () => {
    const { relay, client, clock } = await ready();
    let ended = 0;
    client.subscribe(sub("m", { retryEmpty: true, onEose: () => ended++ }));
    relay.say("EOSE", "m");
    clock.advance(599);
    expect(relay.sent("REQ")).toHaveLength(1);
    clock.advance(1);
    expect(relay.sent("REQ")).toHaveLength(2);
    relay.say("EOSE", "m");
    clock.advance(1_999);
    expect(relay.sent("REQ")).toHaveLength(2);
    clock.advance(1);
    expect(relay.sent("REQ")).toHaveLength(3);
    expect(ended).toBe(0);
    relay.say("EOSE", "m");
    clock.advance(10_000);
    expect(relay.sent("REQ")).toHaveLength(3);
    expect(ended).toBe(1);
  });

  test("dropping a sent subscription sends CLOSE, and the relay's CLOSED for it ends nothing", async () => {
    const { relay, client } = await ready();
    let ended = 0;
    const drop = client.subscribe(sub("x", { onEnd: () => ended++ }));
    const kept = client.subscribe(sub("y", { onEnd: () => ended++ }));
    drop();
    expect(relay.sent("CLOSE")).toEqual([["CLOSE", "x"]]);
    relay.say("CLOSED", "x", "");
    relay.say("CLOSED", "y", "error: shutting down");
    expect(ended).toBe(1);
    kept();
    expect(relay.sent("CLOSE")).toEqual([["CLOSE", "x"]]);
  });
});

describe("received events", () => {
  const valid = message("hello");
  const cases: [string, unknown][] = [
    ["a valid event", valid],
    ["an id that does not match", { ...valid, content: "changed" }],
    ["a signature of something else", { ...valid, sig: message("other").sig }],
    ["an upper-case id", { ...valid, id: valid.id.toUpperCase() }],
    ["an upper-case signature", { ...valid, sig: valid.sig.toUpperCase() }],
    ["a missing signature", { ...valid, sig: undefined }],
    ["a number in a tag", { ...valid, tags: [["h", 1]] }],
  ];
  test.each(cases)("%s", async (name, event) => {
    const { relay, client } = await ready();
    const got: NostrEvent[] = [];
    client.subscribeChannel("C0FFEE00-0000-4000-8000-000000000001", { onEvent: (e) => got.push(e) });
    expect(relay.sent("REQ")[0][1]).toBe("c:c0ffee00-0000-4000-8000-000000000001");
    relay.say("EVENT", "c:c0ffee00-0000-4000-8000-000000000001", event);
    expect(got).toHaveLength(name === "a valid event" ? 1 : 0);
  });

  test("checked elsewhere, events still arrive in order, before their EOSE; those of a dropped socket never", async () => {
    const flushes: (() => void)[] = [];
    const verifier = batchVerifier(async (events) => events.map(checkEvent), undefined, { schedule: (f) => flushes.push(f) });
    const { relay, client, clock } = await ready({ verifier });
    const seen: string[] = [];
    const id = "c:c0ffee00-0000-4000-8000-000000000001";
    client.subscribeChannel("c0ffee00-0000-4000-8000-000000000001", {
      onEvent: (e) => seen.push(e.content),
      onEose: () => seen.push("EOSE"),
    });
    relay.say("EVENT", id, message("one"));
    relay.say("EVENT", id, { ...message("two"), content: "forged" });
    relay.say("EVENT", id, message("three"));
    relay.say("EOSE", id);
    expect(seen).toEqual([]);
    flushes.splice(0).forEach((f) => f());
    await flush();
    expect(seen).toEqual(["one", "three", "EOSE"]);

    relay.say("EVENT", id, message("late"));
    relay.drop();
    flushes.splice(0).forEach((f) => f());
    await flush();
    clock.advance(1000);
    await relay.accept();
    relay.say("EVENT", id, message("after"));
    flushes.splice(0).forEach((f) => f());
    await flush();
    expect(seen).toEqual(["one", "three", "EOSE", "after"]);
  });

  test("on a pool of workers, a batch answered early waits for the batches before it", async () => {
    class HeldWorker {
      onmessage: ((m: MessageEvent<VerifyAnswer>) => void) | null = null;
      onerror = null;
      held: VerifyRequest[] = [];
      postMessage(request: VerifyRequest) {
        this.held.push(request);
      }
      answer() {
        for (const { id, events } of this.held.splice(0)) this.onmessage?.({ data: { id, verdicts: events.map(checkEvent) } } as MessageEvent<VerifyAnswer>);
      }
      terminate() {}
    }
    const workers: HeldWorker[] = [];
    const checks = workerChecks(2, () => {
      const worker = new HeldWorker();
      workers.push(worker);
      return worker as unknown as Worker;
    });
    const { relay, client } = await ready({ verifier: batchVerifier(checks, undefined, { batchSize: 2 }) });
    const seen: string[] = [];
    const channels = ["c0ffee00-0000-4000-8000-000000000001", "c0ffee00-0000-4000-8000-000000000002"];
    for (const channel of channels) client.subscribeChannel(channel, { onEvent: (e) => seen.push(`${channel.at(-1)} ${e.content}`) });
    for (const [n, channel] of [[1, 0], [2, 1], [3, 0], [4, 1]] as const) relay.say("EVENT", `c:${channels[channel]}`, message(`m${n}`));
    expect(workers.map((w) => w.held.length)).toEqual([1, 1]);
    workers[1].answer();
    await flush();
    expect(seen).toEqual([]);
    workers[0].answer();
    await flush();
    expect(seen).toEqual(["1 m1", "2 m2", "1 m3", "2 m4"]);
  });

  test("channel metadata, admins and members count only when the relay's key signed them, once that key is known", async () => {
    const relayKey = generateSecretKey();
    const signed = (kind: number, by: Uint8Array) =>
      finalizeEvent({ kind, content: "", tags: [["d", "c0ffee00-0000-4000-8000-000000000001"]], created_at: 1_800_000_000 + kind }, by);
    const cases: [string | null, number, Uint8Array, boolean][] = [
      [getPublicKey(relayKey), 39000, relayKey, true],
      [getPublicKey(relayKey), 39000, other, false],
      [getPublicKey(relayKey), 39001, other, false],
      [getPublicKey(relayKey), 39002, other, false],
      [getPublicKey(relayKey), 9, other, true],
      [null, 39000, other, true],
    ];
    for (const [relayPublicKey, kind, by, shown] of cases) {
      const { relay, client } = await ready({ relayPublicKey });
      const got: NostrEvent[] = [];
      client.subscribe({ id: "s", filters: [{ kinds: [kind] }], onEvent: (e) => got.push(e), onEose: () => {} });
      relay.say("EVENT", "s", signed(kind, by));
      await flush();
      expect(got.length, `kind ${kind}, relay key ${relayPublicKey ? "known" : "unknown"}`).toBe(shown ? 1 : 0);
      client.close();
    }
  });

  test("malformed frames are ignored", async () => {
    const { relay, client } = await ready();
    for (const text of ["not json", "{}", "[1,2]", "[]", '["EVENT"]', '["OK"]', '["COUNT", "n1", null]']) {
      relay.current.handlers.message(text);
    }
    expect(client.state).toBe("ready");
  });
});

describe("publishing", () => {
  test("typing is accepted at once; a message waits for OK; no OK in 10 s is a timeout", async () => {
    const { relay, client, clock } = await ready();
    expect(await client.publish({ kind: 20002, tags: [["h", "c"]] })).toMatchObject({ accepted: true, message: "" });
    const sent = client.publish({ kind: 9, content: "hi" });
    await flush();
    const event = relay.sent("EVENT").at(-1)![1] as NostrEvent;
    relay.say("OK", event.id, false, "restricted: not a member");
    expect(await sent).toEqual({ id: event.id, accepted: false, message: "restricted: not a member" });
    const late = client.publish({ kind: 9, content: "anyone?" });
    await flush();
    clock.advance(10_000);
    expect(await late).toMatchObject({ accepted: false, message: "timeout" });
  });

  test("not connected, and a connection that closes while waiting", async () => {
    const { relay, client } = await ready();
    const waiting = client.publish({ kind: 9, content: "hi" });
    await flush();
    relay.drop();
    expect(await waiting).toMatchObject({ accepted: false, message: "connection-closed" });
    expect(await client.publish({ kind: 9, content: "again" })).toMatchObject({ accepted: false, message: "not-connected" });
  });
});

describe("the host-backed signer", () => {
  const pubkey = getPublicKey(key);
  const hostSigning = (tamper: (e: NostrEvent) => NostrEvent | string) => ({
    sign: async (e: { kind: number; content: string; tags: string[][]; created_at: number }) => tamper(finalizeEvent(e, key)),
  });
  const clock = new FakeClock();

  test.each<[string, (e: NostrEvent) => NostrEvent | string, string | null]>([
    ["the host's event", (e) => e, null],
    ["a bare signature in upper case with spaces", (e) => ` ${e.sig.toUpperCase()} `, null],
    ["an answer whose id differs", (e) => ({ ...e, id: "0".repeat(64) }), "remote_signature_invalid"],
    ["an answer of another key", (e) => ({ ...e, pubkey: getPublicKey(other) }), "remote_signature_invalid"],
    ["a signature that does not verify", (e) => message("x").sig ?? e.sig, "remote_signature_invalid"],
  ])("%s", async (_name, tamper, code) => {
    const signer = remoteSigner(pubkey, clock, hostSigning(tamper));
    const signing = signer.sign({ kind: 1, content: "hi", tags: [["t", 5 as unknown as string]] });
    if (code === null) {
      const event = await signing;
      expect(event.tags).toEqual([["t", "5"]]);
      expect(event.created_at).toBe(Math.floor(clock.now() / 1000));
    } else {
      await expect(signing).rejects.toMatchObject({ code });
    }
  });

  test("a publish whose host signature has another id fails with remote_signature_invalid", async () => {
    const parts = setup({ signer: remoteSigner(pubkey, clock, hostSigning((e) => e)) });
    const connected = parts.client.connect();
    await parts.relay.accept();
    await connected;
    const bad = new RelayClient({
      url: "ws://x",
      signer: remoteSigner(pubkey, clock, hostSigning((e) => ({ ...e, id: "f".repeat(64) }))),
      openSocket: parts.relay.open,
      clock,
    });
    await expect(bad.publish({ kind: 9, content: "hi" })).rejects.toBeInstanceOf(ChatError);
    expect(() => remoteSigner("ABC", clock, hostSigning((e) => e))).toThrow("public_key_invalid");
  });
});

describe("reconnecting", () => {
  test("back-off of 1, 2, 4 … 30 s; subscriptions come back; the online event reconnects at once", async () => {
    const { relay, client, clock, goOnline } = await ready();
    client.subscribeMembership({ onEvent: () => {} });
    const query = client.query([{ kinds: [0] }]);
    relay.drop();
    expect(await query).toEqual([]);
    expect(client.state).toBe("closed");
    const waits: number[] = [];
    for (let attempt = 0; attempt < 7; attempt++) {
      const before = relay.sockets.length;
      let waited = 0;
      while (relay.sockets.length === before) {
        clock.advance(1000);
        waited += 1000;
      }
      waits.push(waited);
      relay.drop();
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);

    goOnline();
    expect(client.state).toBe("connecting");
    await relay.accept();
    expect(client.state).toBe("ready");
    expect(relay.sent("REQ").map((f) => f[1])).toEqual(["membership"]);
    // Ready again: the next drop waits 1 s.
    relay.drop();
    const before = relay.sockets.length;
    clock.advance(1000);
    expect(relay.sockets.length).toBe(before + 1);
  });

  test("a closed client tells when it tries again, and tries at once when asked", async () => {
    const { relay, client, clock } = await ready();
    expect(client.nextAttemptAt).toBeNull();
    relay.drop();
    expect(client.nextAttemptAt).toBe(clock.now() + 1000);
    clock.advance(1000);
    expect([client.state, client.nextAttemptAt]).toEqual(["connecting", null]);
    relay.drop();
    expect(client.nextAttemptAt).toBe(clock.now() + 2000);
    const sockets = relay.sockets.length;
    client.retryNow();
    expect([client.state, relay.sockets.length, client.nextAttemptAt]).toEqual(["connecting", sockets + 1, null]);
    // Only a waiting client retries: now it is connecting, and the old timer is gone.
    client.retryNow();
    clock.advance(2000);
    expect(relay.sockets.length).toBe(sockets + 1);
  });

  test("close() stops for good", async () => {
    const { relay, client, clock, goOnline } = await ready();
    client.close();
    expect(client.state).toBe("closed");
    expect(relay.current.closed).toBe(true);
    goOnline();
    clock.advance(120_000);
    expect(relay.sockets).toHaveLength(1);
  });
});

describe("a channel across a reconnect", () => {
  test("the stored events sent again, newest first, leave the channel's view as it was", async () => {
    const { relay, client, clock } = await ready();
    const channel = "c0ffee00-0000-4000-8000-000000000001";
    const id = `c:${channel}`;
    const mine = (content: string, created_at: number, tags: string[][] = [["h", channel]], kind = 9) =>
      finalizeEvent({ kind, content, tags, created_at }, key);
    const first = message("first", 100);
    const second = mine("second", 200);
    const third = message("third", 300);
    const stored = [
      mine("", 500, [["e", second.id], ["h", channel]], 5), // the person deleted their message
      message("fourth", 400),
      { ...finalizeEvent({ kind: 40003, content: "first, edited", tags: [["e", first.id], ["h", channel]], created_at: 450 }, other) },
      mine("+", 350, [["e", first.id], ["h", channel]], 7),
      third,
      second,
      first,
    ];
    let view = emptyChannel;
    let received: NostrEvent[] = [];
    client.subscribeChannel(channel, { onEvent: (e) => received.push(e) });
    const fold = () => {
      view = applyChannelEvents(view, received, 0);
      received = [];
    };
    for (const event of stored) relay.say("EVENT", id, event);
    relay.say("EOSE", id);
    fold();
    const before = view.messages;
    expect(before.map((m) => m.content)).toEqual(["first, edited", "third", "fourth"]);
    expect(before[0].reactions).toEqual(new Map([["+1", [localSigner.pubkey]]]));

    relay.drop();
    clock.advance(1000);
    await relay.accept();
    expect(relay.sent("REQ").map((r) => r[1])).toEqual([id]);
    // Newest first again, and in pieces, as a relay may send them.
    for (const event of stored.slice(0, 3)) relay.say("EVENT", id, event);
    fold();
    for (const event of stored.slice(3)) relay.say("EVENT", id, event);
    relay.say("EOSE", id);
    fold();
    expect(view.messages).toEqual(before);
    expect(view.messages.map((m) => m.id)).toHaveLength(new Set(view.messages.map((m) => m.id)).size);
  });
});

describe("queries and counts", () => {
  test("a query collects up to its EOSE and is closed; a count resolves with the relay's number or null", async () => {
    const { relay, client, clock } = await ready();
    const got = client.query([{ kinds: [9] }], "older");
    const [, id] = relay.sent("REQ")[0] as [string, string];
    expect(id).toBe("q1:older");
    relay.say("EVENT", id, message("one"));
    relay.say("EOSE", id);
    expect((await got).map((e) => e.content)).toEqual(["one"]);
    expect(relay.sent("CLOSE")).toEqual([["CLOSE", id]]);

    const counted = client.count([{ kinds: [9] }], "unread");
    relay.say("COUNT", "n2:unread", { count: 7 });
    expect(await counted).toBe(7);
    const unanswered = client.count([{ kinds: [9] }]);
    clock.advance(8_000);
    expect(await unanswered).toBeNull();
    const refused = client.count([{ kinds: [9] }]);
    relay.say("CLOSED", "n4:count", "auth-required: no");
    expect(await refused).toBeNull();
  });
});
