// The chat relay client: one per open chat connection. It authenticates with an event
// the signer makes, keeps at most two REQs in flight, asks again when an early answer is
// empty, and reconnects with a growing back-off while keeping its subscriptions. The
// socket and the signer come from outside (the host in the program, fakes in tests).
import type { Clock } from "../clock";
import {
  ChatError,
  channelFilter,
  eventId,
  checkEvent,
  type Filter,
  isEphemeral,
  isValidEvent,
  kinds,
  membershipFilter,
  maxBackoffMs,
  nextBackoff,
  type NostrEvent,
  normalizedRelayUrl,
  parseFrame,
  signedByWhoMay,
  type RelayState,
} from "./state";
import { type EventVerifier, inlineVerifier } from "./verify";
import { Listeners } from "../store";

export interface SocketHandlers {
  message(text: string): void;
  /** The socket is gone: it could not open, failed, or was closed by either side. */
  closed(): void;
}

export interface RelaySocket {
  send(text: string): void;
  close(): void;
}

/** Opens a socket; its handlers are called only after this returns. */
export type OpenSocket = (url: string, handlers: SocketHandlers) => RelaySocket;

export interface EventTemplate {
  kind: number;
  content?: string;
  tags?: unknown[][];
  created_at?: number;
}

export interface Signer {
  readonly pubkey: string;
  sign(template: EventTemplate): Promise<NostrEvent>;
  encryptSelf?(plaintext: string): Promise<string>;
  decryptSelf?(payload: string): Promise<string>;
}

export interface Subscription {
  id: string;
  filters: Filter[];
  onEvent(event: NostrEvent): void;
  onEose?(): void;
  /** Set for subscriptions that must not outlive the connection (queries). */
  onEnd?(): void;
  retryEmpty?: boolean;
}

export interface PublishResult {
  id: string;
  accepted: boolean;
  message: string;
}

interface Active extends Subscription {
  received: number;
  retries: number;
  sent: boolean;
  awaiting: boolean;
  retryTimer: unknown;
}

export const settings = {
  maxInFlight: 2,
  stallMs: 10_000,
  retryDelaysMs: [600, 2000],
  initialBackoffMs: 1000,
  publishTimeoutMs: 10_000,
  queryTimeoutMs: 10_000,
  countTimeoutMs: 8_000,
};

export interface RelayClientOptions {
  url: string;
  signer: Signer;
  openSocket: OpenSocket;
  clock: Clock;
  /** Calls back when the network comes back; answers the function that stops it. */
  onOnline?: (handler: () => void) => () => void;
  /** Checks every received event (id and signature); by default on this thread. */
  verifier?: EventVerifier;
  /**
   * The relay's own key, when the chat named it: channel metadata and member and admin
   * lists count only when the relay signed them, since anyone can sign an event of those
   * kinds.
   */
  relayPublicKey?: string | null;
}

/** A received frame waiting for the verdicts on the events before it and its own. */
interface Received {
  socket: RelaySocket;
  frame: [string, ...unknown[]];
  verdict?: boolean;
  settled: boolean;
}

export class RelayClient {
  state: RelayState = "idle";
  /** Why the client failed: "auth_sign_failed" or the relay's message. */
  failure: string | null = null;
  /** When a closed client tries again (the clock's milliseconds), if it will. */
  nextAttemptAt: number | null = null;

  private socket: RelaySocket | null = null;
  private readonly subs = new Map<string, Active>();
  private readonly publishes = new Map<string, { resolve: (r: PublishResult) => void; timer: unknown }>();
  private readonly counts = new Map<string, { resolve: (n: number | null) => void; timer: unknown }>();
  private readonly inFlight = new Map<string, unknown>();
  private queue: string[] = [];
  private readonly closesSent = new Map<string, number>();
  private authId: string | null = null;
  private backoff = settings.initialBackoffMs;
  private stopped = false;
  private sequence = 0;
  private reconnectTimer: unknown = null;
  private stopOnline: (() => void) | null = null;
  private readonly listeners = new Listeners<[RelayState]>();
  private readonly verifier: EventVerifier;
  // Frames are handled in the order they came, so that an end of stored events never
  // overtakes the events before it while their signatures are being checked.
  private inbox: Received[] = [];

  constructor(private readonly options: RelayClientOptions) {
    this.verifier = options.verifier ?? inlineVerifier(checkEvent);
  }

  get pubkey(): string {
    return this.options.signer.pubkey;
  }

  onState(listener: (state: RelayState) => void): () => void {
    return this.listeners.add(listener);
  }

  connect(): Promise<boolean> {
    this.stopped = false;
    if (!this.stopOnline && this.options.onOnline) this.stopOnline = this.options.onOnline(() => this.online());
    if (this.state === "ready") return Promise.resolve(true);
    const outcome = this.outcome();
    if (this.state !== "connecting" && this.state !== "authenticating") this.open();
    return outcome;
  }

  /** Reconnects at once when the connection is closed and waiting to try again. */
  retryNow(): void {
    if (this.state !== "closed" || this.stopped) return;
    this.cancelReconnect();
    this.open();
  }

  close(): void {
    this.stopped = true;
    this.cancelReconnect();
    this.stopOnline?.();
    this.stopOnline = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.dropConnectionState();
    this.setState("closed");
  }

  // ---- subscriptions

  subscribe(subscription: Subscription): () => void {
    const before = this.subs.get(subscription.id);
    if (before) this.options.clock.clearTimeout(before.retryTimer);
    const active: Active = { ...subscription, received: 0, retries: 0, sent: false, awaiting: false, retryTimer: null };
    this.subs.set(subscription.id, active);
    this.sendReq(subscription.id);
    return () => this.drop(active);
  }

  subscribeChannel(channel: string, handlers: { onEvent(e: NostrEvent): void; onEose?(): void }, limit = 100): () => void {
    const filter = channelFilter(channel, limit);
    return this.subscribe({ id: `c:${filter["#h"][0]}`, filters: [filter], ...handlers });
  }

  subscribeMembership(handlers: { onEvent(e: NostrEvent): void; onEose?(): void }): () => void {
    return this.subscribe({ id: "membership", filters: [membershipFilter(this.pubkey)], retryEmpty: true, ...handlers });
  }

  query(filters: Filter[], label = "query", timeLimitMs = settings.queryTimeoutMs): Promise<NostrEvent[]> {
    if (this.state !== "ready") return Promise.resolve([]);
    const id = `q${++this.sequence}:${label}`.slice(0, 256);
    const events: NostrEvent[] = [];
    return new Promise((resolve) => {
      let done = false;
      let timer: unknown = null;
      const finish = () => {
        if (done) return;
        done = true;
        this.options.clock.clearTimeout(timer);
        drop();
        resolve(events);
      };
      const drop = this.subscribe({ id, filters, onEvent: (e) => events.push(e), onEose: finish, onEnd: finish });
      timer = this.options.clock.setTimeout(finish, timeLimitMs);
    });
  }

  count(filters: Filter[], label = "count", timeLimitMs = settings.countTimeoutMs): Promise<number | null> {
    if (this.state !== "ready") return Promise.resolve(null);
    const id = `n${++this.sequence}:${label}`.slice(0, 256);
    return new Promise((resolve) => {
      const timer = this.options.clock.setTimeout(() => this.settleCount(id, null), timeLimitMs);
      this.counts.set(id, { resolve, timer });
      this.send(["COUNT", id, ...filters]);
    });
  }

  // ---- publishing and the signer

  async publish(event: NostrEvent | EventTemplate): Promise<PublishResult> {
    const signed =
      "sig" in event && typeof event.sig === "string" && (event as NostrEvent).pubkey === this.pubkey
        ? (event as NostrEvent)
        : await this.options.signer.sign(event);
    if (this.state !== "ready") return { id: signed.id, accepted: false, message: "not-connected" };
    if (isEphemeral(signed.kind)) {
      this.send(["EVENT", signed]);
      return { id: signed.id, accepted: true, message: "" };
    }
    return new Promise((resolve) => {
      const timer = this.options.clock.setTimeout(() => this.settlePublish(signed.id, false, "timeout"), settings.publishTimeoutMs);
      this.publishes.set(signed.id, { resolve, timer });
      this.send(["EVENT", signed]);
    });
  }

  sign(template: EventTemplate): Promise<NostrEvent> {
    return this.options.signer.sign(template);
  }

  encryptSelf(plaintext: string): Promise<string> {
    const signer = this.options.signer;
    if (!signer.encryptSelf) return Promise.reject(new ChatError("signer_cannot_encrypt"));
    return signer.encryptSelf(plaintext);
  }

  decryptSelf(payload: string): Promise<string> {
    const signer = this.options.signer;
    if (!signer.decryptSelf) return Promise.reject(new ChatError("signer_cannot_decrypt"));
    return signer.decryptSelf(payload);
  }

  // ---- the connection

  private setState(state: RelayState): void {
    if (this.state === state) return;
    this.state = state;
    this.listeners.notify(state);
  }

  /** Resolves true at `ready`, false at `failed` or `closed`, whichever comes first. */
  private outcome(): Promise<boolean> {
    return new Promise((resolve) => {
      const stop = this.onState((state) => {
        if (state === "ready" || state === "failed" || state === "closed") {
          stop();
          resolve(state === "ready");
        }
      });
    });
  }

  private open(): void {
    this.reconnectTimer = null;
    this.nextAttemptAt = null;
    this.failure = null;
    this.setState("connecting");
    const socket: RelaySocket = this.options.openSocket(this.options.url, {
      message: (text) => {
        if (this.socket === socket) this.receive(text, socket);
      },
      closed: () => {
        if (this.socket === socket) this.socketClosed();
      },
    });
    this.socket = socket;
  }

  private send(message: unknown[]): void {
    this.socket?.send(JSON.stringify(message));
  }

  private receive(text: string, socket: RelaySocket): void {
    const frame = parseFrame(text);
    if (!frame) return;
    // Only events for a subscription this client has are worth checking.
    const verdict = frame[0] === "EVENT" && typeof frame[1] === "string" && this.subs.has(frame[1]) ? this.verifier.verify(frame[2]) : undefined;
    if (this.inbox.length === 0 && !(verdict instanceof Promise)) {
      this.handle(frame, verdict);
      return;
    }
    const entry: Received = { socket, frame, settled: !(verdict instanceof Promise) };
    if (verdict instanceof Promise) {
      verdict.then((valid) => {
        entry.verdict = valid;
        entry.settled = true;
        this.drainInbox();
      });
    } else {
      entry.verdict = verdict;
    }
    this.inbox.push(entry);
  }

  private drainInbox(): void {
    while (this.inbox.length > 0 && this.inbox[0].settled) {
      const entry = this.inbox.shift() as Received;
      if (entry.socket === this.socket) this.handle(entry.frame, entry.verdict);
    }
  }

  /** Acts on one frame; `valid` is the verdict on an EVENT frame's event. */
  private handle(frame: [string, ...unknown[]], valid: boolean | undefined): void {
    const [type, a, b, c] = frame;
    switch (type) {
      case "AUTH":
        if (typeof a === "string") void this.authenticate(a);
        return;
      case "OK":
        if (typeof a !== "string") return;
        if (a === this.authId) return this.authAnswered(b === true, typeof c === "string" ? c : "");
        this.settlePublish(a, b === true, typeof c === "string" ? c : "");
        return;
      case "EVENT": {
        const sub = typeof a === "string" ? this.subs.get(a) : undefined;
        if (!sub) return;
        sub.received++;
        if (valid === true && signedByWhoMay(b as NostrEvent, this.options.relayPublicKey ?? null)) sub.onEvent(b as NostrEvent);
        return;
      }
      case "EOSE":
        if (typeof a === "string") this.endOfStored(a);
        return;
      case "COUNT":
        if (typeof a === "string") {
          const n = (b as { count?: unknown } | null)?.count;
          this.settleCount(a, typeof n === "number" ? n : null);
        }
        return;
      case "CLOSED":
        if (typeof a === "string") this.closedByRelay(a);
        return;
    }
  }

  private async authenticate(challenge: string): Promise<void> {
    const socket = this.socket;
    this.setState("authenticating");
    let event: NostrEvent;
    try {
      event = await this.options.signer.sign({
        kind: kinds.auth,
        tags: [
          ["challenge", challenge],
          ["relay", normalizedRelayUrl(this.options.url)],
        ],
        content: "",
      });
    } catch {
      if (this.socket !== socket || this.stopped) return;
      this.fail("auth_sign_failed");
      return;
    }
    if (this.socket !== socket || this.stopped) return;
    this.authId = event.id;
    this.send(["AUTH", event]);
  }

  private authAnswered(accepted: boolean, message: string): void {
    this.authId = null;
    if (!accepted) {
      this.fail(message);
      return;
    }
    this.backoff = settings.initialBackoffMs;
    this.setState("ready");
    for (const sub of this.subs.values()) {
      sub.retries = 0;
      this.options.clock.clearTimeout(sub.retryTimer);
      sub.retryTimer = null;
    }
    for (const id of [...this.subs.keys()]) this.sendReq(id);
  }

  private fail(reason: string): void {
    this.failure = reason;
    this.setState("failed");
    const socket = this.socket;
    socket?.close();
    if (this.socket === socket) this.socketClosed();
  }

  private socketClosed(): void {
    this.socket = null;
    this.dropConnectionState();
    if (this.stopped || this.state === "failed") return;
    this.cancelReconnect();
    const wait = Math.min(this.backoff, maxBackoffMs);
    this.backoff = nextBackoff(this.backoff);
    this.reconnectTimer = this.options.clock.setTimeout(() => this.open(), wait);
    this.nextAttemptAt = this.options.clock.now() + wait;
    this.setState("closed");
  }

  private online(): void {
    if (this.state !== "closed" || this.stopped) return;
    this.cancelReconnect();
    this.backoff = settings.initialBackoffMs;
    this.open();
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) this.options.clock.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.nextAttemptAt = null;
  }

  /** What does not survive the socket: waiting publishes, counts, queries, slots. */
  private dropConnectionState(): void {
    this.authId = null;
    this.inbox = [];
    for (const id of [...this.publishes.keys()]) this.settlePublish(id, false, "connection-closed");
    for (const id of [...this.counts.keys()]) this.settleCount(id, null);
    for (const sub of [...this.subs.values()]) {
      this.options.clock.clearTimeout(sub.retryTimer);
      sub.retryTimer = null;
      if (sub.onEnd) {
        this.subs.delete(sub.id);
        sub.onEnd();
      } else {
        sub.sent = false;
        sub.awaiting = false;
      }
    }
    this.closesSent.clear();
    for (const timer of this.inFlight.values()) this.options.clock.clearTimeout(timer);
    this.inFlight.clear();
    this.queue = [];
  }

  private settlePublish(id: string, accepted: boolean, message: string): void {
    const waiting = this.publishes.get(id);
    if (!waiting) return;
    this.publishes.delete(id);
    this.options.clock.clearTimeout(waiting.timer);
    waiting.resolve({ id, accepted, message });
  }

  private settleCount(id: string, count: number | null): void {
    const waiting = this.counts.get(id);
    if (!waiting) return;
    this.counts.delete(id);
    this.options.clock.clearTimeout(waiting.timer);
    waiting.resolve(count);
  }

  // ---- flow control

  private sendReq(id: string): void {
    if (this.state !== "ready" || !this.subs.has(id)) return;
    if (this.inFlight.size >= settings.maxInFlight || this.inFlight.has(id)) {
      if (!this.queue.includes(id)) this.queue.push(id);
      return;
    }
    this.transmit(id);
  }

  private transmit(id: string): void {
    const sub = this.subs.get(id) as Active;
    this.inFlight.set(id, this.options.clock.setTimeout(() => this.release(id), settings.stallMs));
    sub.received = 0;
    sub.awaiting = true;
    sub.sent = true;
    this.send(["REQ", id, ...sub.filters]);
  }

  private release(id: string): void {
    if (this.inFlight.has(id)) {
      this.options.clock.clearTimeout(this.inFlight.get(id));
      this.inFlight.delete(id);
    }
    const waiting: string[] = [];
    while (this.inFlight.size < settings.maxInFlight && this.queue.length > 0) {
      const next = this.queue.shift() as string;
      if (!this.subs.has(next)) continue;
      if (this.inFlight.has(next)) waiting.push(next);
      else this.transmit(next);
    }
    this.queue.unshift(...waiting);
  }

  private endOfStored(id: string): void {
    const sub = this.subs.get(id);
    if (!sub || !sub.awaiting) {
      this.release(id);
      return;
    }
    sub.awaiting = false;
    this.release(id);
    if (sub.retryEmpty && sub.received === 0 && sub.retries < settings.retryDelaysMs.length) {
      const delay = settings.retryDelaysMs[sub.retries++];
      sub.retryTimer = this.options.clock.setTimeout(() => {
        sub.retryTimer = null;
        if (this.subs.get(id) === sub) this.sendReq(id);
      }, delay);
      return;
    }
    sub.onEose?.();
  }

  private closedByRelay(id: string): void {
    if (this.counts.has(id)) return this.settleCount(id, null);
    const closes = this.closesSent.get(id) ?? 0;
    if (closes > 0) {
      this.closesSent.set(id, closes - 1);
      return;
    }
    const sub = this.subs.get(id);
    this.subs.delete(id);
    this.queue = this.queue.filter((queued) => queued !== id);
    if (sub) this.options.clock.clearTimeout(sub.retryTimer);
    this.release(id);
    sub?.onEnd?.();
  }

  private drop(sub: Active): void {
    if (this.subs.get(sub.id) !== sub) return;
    this.subs.delete(sub.id);
    this.options.clock.clearTimeout(sub.retryTimer);
    this.queue = this.queue.filter((queued) => queued !== sub.id);
    if (sub.sent && this.state === "ready") {
      this.send(["CLOSE", sub.id]);
      this.closesSent.set(sub.id, (this.closesSent.get(sub.id) ?? 0) + 1);
    }
  }
}

/**
 * A signer whose key stays in the host: the id is computed here, the host signs, and the
 * answer must be a valid event with that id and key.
 */
export function remoteSigner(
  pubkey: string,
  clock: Clock,
  host: {
    sign(event: { kind: number; content: string; tags: string[][]; created_at: number }): Promise<NostrEvent | string>;
    encryptSelf?(plaintext: string): Promise<string>;
    decryptSelf?(payload: string): Promise<string>;
  },
  isValid: (event: unknown) => event is NostrEvent = isValidEvent,
): Signer {
  if (!/^[0-9a-f]{64}$/.test(pubkey)) throw new ChatError("public_key_invalid");
  return {
    pubkey,
    async sign(template) {
      const created_at = template.created_at ?? Math.floor(clock.now() / 1000);
      const tags = (template.tags ?? []).map((tag) => tag.map((item) => String(item)));
      const content = template.content ?? "";
      const unsigned = { pubkey, created_at, kind: template.kind, tags, content };
      const id = eventId(unsigned);
      const answer = await host.sign({ kind: template.kind, content, tags, created_at });
      let sig: string;
      if (typeof answer === "string") {
        sig = answer.trim().toLowerCase();
      } else {
        if (answer?.id !== id || answer?.pubkey !== pubkey) throw new ChatError("remote_signature_invalid");
        sig = answer.sig;
      }
      const event: NostrEvent = { ...unsigned, id, sig };
      if (!isValid(event)) throw new ChatError("remote_signature_invalid");
      return event;
    },
    encryptSelf: host.encryptSelf && ((plaintext) => host.encryptSelf!(plaintext)),
    decryptSelf: host.decryptSelf && ((payload) => host.decryptSelf!(payload)),
  };
}
