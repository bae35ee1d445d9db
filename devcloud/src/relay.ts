// The chat relay: NIP-01 over WebSocket, with NIP-42 authentication required before
// anything else and NIP-45 counts. Every event is checked (id and BIP-340 signature)
// before it is stored or passed on. Events live in memory and outlast a restart of the
// listener, so that a test can drop every connection and find the chat as it was.

import { randomBytes } from "node:crypto";
import { createServer, type Server, type ServerResponse } from "node:http";
import { createServer as createSecureServer } from "node:https";
import type { ServerCredentials } from "./tls";
import type { AddressInfo } from "node:net";
import { matchFilters, type Filter } from "nostr-tools/filter";
import { verifyEvent, type Event } from "nostr-tools/pure";
import { WebSocketServer, type WebSocket } from "ws";
import { kinds, membershipEvent, seedEvents } from "./chat";

const hex64 = /^[0-9a-f]{64}$/;
const hex128 = /^[0-9a-f]{128}$/;
const authWindowSeconds = 600;
const maxFrameBytes = 256 * 1024;
const maxLimit = 5000;
/** Open subscriptions one connection may hold, by default; common relays allow about this many. */
export const defaultMaxSubscriptions = 20;

/** How strictly the relay serves; tests change these through the test control. */
export interface RelayRules {
  /** Open subscriptions per connection; a REQ beyond them is answered CLOSED. */
  maxSubscriptions: number;
  /** How long after the stored events EOSE follows; null sends none, as a stalled relay would. */
  eoseDelayMs: number | null;
  /**
   * How many of the next membership queries (a REQ for membership events naming one key)
   * are answered with no stored events, as a relay that has not caught up with a new
   * member yet answers; counted down with each.
   */
  emptyMembershipAnswers: number;
}

export const defaultRelayRules: RelayRules = { maxSubscriptions: defaultMaxSubscriptions, eoseDelayMs: 0, emptyMembershipAnswers: 0 };

/** "ws://host[:port]" or "wss://host[:port]": how both sides write the relay in an AUTH event. */
export function normalizedRelayUrl(text: string): string | null {
  try {
    const url = new URL(text);
    const scheme = url.protocol === "wss:" || url.protocol === "https:" ? "wss" : "ws";
    return `${scheme}://${url.host.toLowerCase()}`;
  } catch {
    return null;
  }
}

/** Shape, id and signature; the relay stores nothing that fails this. */
export function validEvent(value: unknown): value is Event {
  if (typeof value !== "object" || value === null) return false;
  const event = value as Record<string, unknown>;
  if (typeof event.id !== "string" || !hex64.test(event.id)) return false;
  if (typeof event.pubkey !== "string" || !hex64.test(event.pubkey)) return false;
  if (typeof event.sig !== "string" || !hex128.test(event.sig)) return false;
  if (!Number.isInteger(event.kind) || (event.kind as number) < 0) return false;
  if (!Number.isInteger(event.created_at) || (event.created_at as number) < 0) return false;
  if (typeof event.content !== "string") return false;
  if (!Array.isArray(event.tags) || !event.tags.every((tag) => Array.isArray(tag) && tag.every((item) => typeof item === "string"))) {
    return false;
  }
  try {
    return verifyEvent({ ...(event as unknown as Event) });
  } catch {
    return false;
  }
}

function ephemeral(kind: number): boolean {
  return kind >= 20000 && kind < 30000;
}

function addressable(kind: number): boolean {
  return kind >= 30000 && kind < 40000;
}

function tagValue(event: Event, name: string): string | undefined {
  return event.tags.find((tag) => tag[0] === name)?.[1];
}

function membershipKind(kind: number): boolean {
  return kind === kinds.channelMemberAdded || kind === kinds.channelMemberRemoved;
}

/** Whether a filter asks for membership events (added or removed) of named keys. */
function asksForMembership(filter: Filter): boolean {
  const named = (filter as Record<string, unknown>)["#p"];
  return Array.isArray(named) && named.length > 0 && Array.isArray(filter.kinds) && filter.kinds.length > 0 && filter.kinds.every(membershipKind);
}

/** The channels a filter names in its `#h` tag. */
function channelsNamed(filter: Filter): string[] {
  const named = (filter as Record<string, unknown>)["#h"];
  return Array.isArray(named) ? named.filter((value): value is string => typeof value === "string") : [];
}

interface Client {
  socket: WebSocket;
  challenge: string;
  pubkey: string | null;
  subscriptions: Map<string, Filter[]>;
  /** Pending EOSE timers by subscription id. */
  eoseTimers: Map<string, NodeJS.Timeout>;
}

export class ChatRelay {
  readonly events: Event[] = [];
  rules: RelayRules = { ...defaultRelayRules };
  private server: Server | null = null;
  private sockets: WebSocketServer | null = null;
  private readonly clients = new Set<Client>();
  private port = 0;
  /** The port clients are told and name in AUTH, when a proxy listens there in front of this one. */
  namedPort: number | null = null;

  constructor(
    now = Date.now(),
    private readonly credentials: ServerCredentials | null = null,
    private readonly onServer: (server: Server) => void = () => {},
  ) {
    for (const event of seedEvents(now)) this.events.push(event);
  }

  /** The URL clients connect to (and name in their AUTH event). */
  get url(): string {
    return `${this.credentials ? "wss" : "ws"}://127.0.0.1:${this.namedPort ?? this.port}`;
  }

  get listening(): boolean {
    return this.server?.listening ?? false;
  }

  async start(port: number): Promise<void> {
    if (this.server) return;
    const listener = (_request: unknown, response: ServerResponse) => {
      response.writeHead(426, { "Content-Type": "text/plain" });
      response.end("This is a chat relay: connect with WebSocket.\n");
    };
    const server: Server = this.credentials
      ? createSecureServer({ cert: this.credentials.cert, key: this.credentials.key }, listener)
      : createServer(listener);
    this.onServer(server);
    const sockets = new WebSocketServer({ server, maxPayload: maxFrameBytes });
    sockets.on("connection", (socket) => this.accept(socket));
    await new Promise<void>((resolve, reject) => {
      server.once("error", (error: NodeJS.ErrnoException) =>
        reject(error.code === "EADDRINUSE" ? new Error(`port ${port} of the chat relay is in use on 127.0.0.1`) : error),
      );
      server.listen(this.port || port, "127.0.0.1", () => {
        server.removeAllListeners("error");
        resolve();
      });
    });
    this.port = (server.address() as AddressInfo).port;
    this.server = server;
    this.sockets = sockets;
  }

  /** Drops every connection and stops listening; stored events stay. */
  async stop(): Promise<void> {
    const server = this.server;
    const sockets = this.sockets;
    this.server = null;
    this.sockets = null;
    for (const client of this.clients) client.socket.terminate();
    this.clients.clear();
    if (!server) return;
    await new Promise<void>((resolve) => sockets?.close(() => resolve()));
    await new Promise<void>((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
  }

  /** Makes `pubkey` a member of `channel`, as the open workflow does for a new session key. */
  addMember(channel: string, pubkey: string): void {
    this.store(membershipEvent(channel, pubkey));
  }

  isMember(channel: string, pubkey: string): boolean {
    return this.channelsOf(pubkey).has(channel);
  }

  /** The channels `pubkey` is a member of now: the last membership event of each decides. */
  private channelsOf(pubkey: string): Set<string> {
    const channels = new Set<string>();
    for (const event of this.events) {
      if (!membershipKind(event.kind) || !event.tags.some((tag) => tag[0] === "p" && tag[1] === pubkey)) continue;
      const channel = tagValue(event, "h");
      if (channel === undefined) continue;
      if (event.kind === kinds.channelMemberAdded) channels.add(channel);
      else channels.delete(channel);
    }
    return channels;
  }

  /**
   * Whether a key may see an event: a channel's events only reach its members, except the
   * membership events that name the key itself (so that it learns it was removed).
   */
  private visible(event: Event, pubkey: string, channels: Set<string>): boolean {
    const channel = tagValue(event, "h");
    if (channel === undefined || channels.has(channel)) return true;
    return membershipKind(event.kind) && event.tags.some((tag) => tag[0] === "p" && tag[1] === pubkey);
  }

  private accept(socket: WebSocket): void {
    const client: Client = {
      socket,
      challenge: randomBytes(16).toString("hex"),
      pubkey: null,
      subscriptions: new Map(),
      eoseTimers: new Map(),
    };
    this.clients.add(client);
    socket.on("close", () => {
      this.clients.delete(client);
      for (const timer of client.eoseTimers.values()) clearTimeout(timer);
    });
    socket.on("error", () => socket.terminate());
    socket.on("message", (data, isBinary) => {
      try {
        this.receive(client, isBinary ? null : data.toString());
      } catch (error) {
        console.error("devcloud: chat relay frame failed:", error);
        this.send(client, ["NOTICE", "error: the relay could not handle that message"]);
      }
    });
    this.send(client, ["AUTH", client.challenge]);
  }

  private send(client: Client, message: unknown[]): void {
    if (client.socket.readyState === client.socket.OPEN) client.socket.send(JSON.stringify(message));
  }

  private receive(client: Client, text: string | null): void {
    let message: unknown;
    try {
      message = text === null ? null : JSON.parse(text);
    } catch {
      message = null;
    }
    if (!Array.isArray(message) || typeof message[0] !== "string") {
      this.send(client, ["NOTICE", "invalid: expected a JSON array that starts with a message type"]);
      return;
    }
    const [type, ...rest] = message as [string, ...unknown[]];
    if (type === "AUTH") return this.authenticate(client, rest[0]);
    if (client.pubkey === null) {
      const reason = "auth-required: authenticate with the challenge first";
      if (type === "EVENT") {
        const id = (rest[0] as { id?: unknown } | null)?.id;
        this.send(client, ["OK", typeof id === "string" ? id : "", false, reason]);
      } else if ((type === "REQ" || type === "COUNT") && typeof rest[0] === "string") {
        this.send(client, ["CLOSED", rest[0], reason]);
      } else {
        this.send(client, ["NOTICE", reason]);
      }
      return;
    }
    switch (type) {
      case "EVENT":
        return this.publish(client, rest[0]);
      case "REQ":
        return this.subscribe(client, rest[0], rest.slice(1));
      case "COUNT":
        return this.count(client, rest[0], rest.slice(1));
      case "CLOSE":
        if (typeof rest[0] === "string") this.unsubscribe(client, rest[0]);
        return;
      default:
        this.send(client, ["NOTICE", `invalid: unknown message type ${JSON.stringify(type).slice(0, 40)}`]);
    }
  }

  private authenticate(client: Client, value: unknown): void {
    const id = typeof (value as { id?: unknown } | null)?.id === "string" ? (value as Event).id : "";
    const refuse = (reason: string) => this.send(client, ["OK", id, false, `auth-required: ${reason}`]);
    if (!validEvent(value)) return refuse("the authentication event is not validly signed");
    const event = value;
    if (event.kind !== kinds.auth) return refuse("the authentication event must be of kind 22242");
    if (tagValue(event, "challenge") !== client.challenge) return refuse("the challenge does not match");
    const relay = tagValue(event, "relay");
    if (relay === undefined || normalizedRelayUrl(relay) !== normalizedRelayUrl(this.url)) {
      return refuse("the relay tag names another relay");
    }
    if (Math.abs(event.created_at - Date.now() / 1000) > authWindowSeconds) return refuse("the authentication event is too old");
    client.pubkey = event.pubkey;
    this.send(client, ["OK", event.id, true, ""]);
  }

  private publish(client: Client, value: unknown): void {
    const id = typeof (value as { id?: unknown } | null)?.id === "string" ? (value as Event).id : "";
    if (!validEvent(value)) {
      this.send(client, ["OK", id, false, "invalid: bad id or signature"]);
      return;
    }
    const event = value;
    if (event.kind === kinds.auth) {
      this.send(client, ["OK", event.id, false, "invalid: authentication events are not stored"]);
      return;
    }
    if (event.pubkey !== client.pubkey) {
      this.send(client, ["OK", event.id, false, "restricted: publish only events of the authenticated key"]);
      return;
    }
    const channel = tagValue(event, "h");
    if (channel !== undefined && !this.isMember(channel, event.pubkey)) {
      this.send(client, ["OK", event.id, false, "restricted: not a member of this channel"]);
      return;
    }
    if (event.kind === kinds.channelMemberAdded || event.kind === kinds.channelMemberRemoved || event.kind === kinds.channelMetadata) {
      this.send(client, ["OK", event.id, false, "restricted: only the relay manages channels"]);
      return;
    }
    if (this.events.some((stored) => stored.id === event.id)) {
      this.send(client, ["OK", event.id, true, "duplicate: already have this event"]);
      return;
    }
    this.store(event);
    this.send(client, ["OK", event.id, true, ""]);
  }

  /** Keeps (unless ephemeral) and passes an event on to every matching subscription. */
  private store(event: Event): void {
    if (!ephemeral(event.kind)) {
      if (addressable(event.kind)) {
        const d = tagValue(event, "d") ?? "";
        const older = this.events.findIndex((e) => e.kind === event.kind && e.pubkey === event.pubkey && (tagValue(e, "d") ?? "") === d);
        if (older !== -1) this.events.splice(older, 1);
      }
      this.events.push(event);
    }
    for (const client of this.clients) {
      if (client.subscriptions.size === 0 || client.pubkey === null) continue;
      if (!this.visible(event, client.pubkey, this.channelsOf(client.pubkey))) continue;
      for (const [id, filters] of client.subscriptions) {
        if (matchFilters(filters, event)) this.send(client, ["EVENT", id, event]);
      }
    }
  }

  private filtersOf(client: Client, id: unknown, raw: unknown[]): Filter[] | null {
    if (typeof id !== "string" || id === "" || id.length > 256) {
      this.send(client, ["NOTICE", "invalid: a subscription needs an id of 1 to 256 characters"]);
      return null;
    }
    if (raw.length === 0 || !raw.every((filter) => typeof filter === "object" && filter !== null && !Array.isArray(filter))) {
      this.send(client, ["CLOSED", id, "invalid: filters must be JSON objects"]);
      return null;
    }
    const filters = raw as Filter[];
    // A channel is served only to its members: asking for another's is refused outright,
    // not answered with an empty result that looks like a quiet channel.
    const channels = this.channelsOf(client.pubkey ?? "");
    const foreign = filters.flatMap(channelsNamed).find((channel) => !channels.has(channel));
    if (foreign !== undefined) {
      this.send(client, ["CLOSED", id, "restricted: not a member of this channel"]);
      return null;
    }
    return filters;
  }

  private matching(filters: Filter[], pubkey: string): Event[] {
    const channels = this.channelsOf(pubkey);
    const found = new Map<string, Event>();
    for (const filter of filters) {
      const hits = this.events
        .filter((event) => matchFilters([filter], event) && this.visible(event, pubkey, channels))
        .sort((a, b) => b.created_at - a.created_at || a.id.localeCompare(b.id));
      const limit = typeof filter.limit === "number" ? Math.min(Math.max(0, filter.limit), maxLimit) : maxLimit;
      for (const event of hits.slice(0, limit)) found.set(event.id, event);
    }
    return [...found.values()].sort((a, b) => b.created_at - a.created_at || a.id.localeCompare(b.id));
  }

  private subscribe(client: Client, id: unknown, raw: unknown[]): void {
    const filters = this.filtersOf(client, id, raw);
    if (!filters) return;
    const name = id as string;
    // A REQ with an id in use replaces that subscription, so only a new id counts.
    if (!client.subscriptions.has(name) && client.subscriptions.size >= this.rules.maxSubscriptions) {
      this.send(client, ["CLOSED", name, `error: too many concurrent REQs (at most ${this.rules.maxSubscriptions})`]);
      return;
    }
    this.unsubscribe(client, name);
    client.subscriptions.set(name, filters);
    const empty = this.rules.emptyMembershipAnswers > 0 && filters.some(asksForMembership);
    if (empty) this.rules = { ...this.rules, emptyMembershipAnswers: this.rules.emptyMembershipAnswers - 1 };
    const stored = empty ? [] : this.matching(filters, client.pubkey as string);
    for (const event of stored) this.send(client, ["EVENT", name, event]);
    const delay = this.rules.eoseDelayMs;
    if (delay === null) return;
    if (delay <= 0) {
      this.send(client, ["EOSE", name]);
      return;
    }
    const timer = setTimeout(() => {
      client.eoseTimers.delete(name);
      if (client.subscriptions.get(name) === filters) this.send(client, ["EOSE", name]);
    }, delay);
    client.eoseTimers.set(name, timer);
  }

  private unsubscribe(client: Client, id: string): void {
    client.subscriptions.delete(id);
    clearTimeout(client.eoseTimers.get(id));
    client.eoseTimers.delete(id);
  }

  private count(client: Client, id: unknown, raw: unknown[]): void {
    const filters = this.filtersOf(client, id, raw);
    if (!filters) return;
    const counted = filters.map(({ limit: _, ...filter }) => filter);
    this.send(client, ["COUNT", id as string, { count: this.matching(counted, client.pubkey as string).length }]);
  }
}
