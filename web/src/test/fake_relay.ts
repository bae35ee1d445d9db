// A chat relay behind the fake host's WebSocket commands: it asks for authentication and
// accepts it, answers REQs from its stored events (newest first, each filter's limit
// kept) and then live, counts, stores what is published and passes it on to matching
// subscriptions.
import { type Filter, matchFilters } from "nostr-tools/filter";
import type { NostrEvent } from "../chat/state";
import type { FakeHost } from "./fake_host";

export interface FakeRelayOptions {
  /** The relay's answer to a published event: accepted, and its message. */
  answer?: (event: NostrEvent) => [boolean, string];
}

export class FakeRelay {
  readonly stored: NostrEvent[];
  readonly published: NostrEvent[] = [];
  /** Every REQ and COUNT the client sent, in order. */
  readonly requests: { type: "REQ" | "COUNT"; id: string; filters: Filter[] }[] = [];
  private readonly subs = new Map<string, Filter[]>();
  private socket: string | null = null;
  private sockets = 0;

  constructor(
    private readonly host: FakeHost,
    stored: NostrEvent[] = [],
    private readonly options: FakeRelayOptions = {},
  ) {
    this.stored = [...stored];
    host.on("ws_connect", () => {
      const id = `ws-${++this.sockets}`;
      this.socket = id;
      this.subs.clear();
      setTimeout(() => this.say("AUTH", "challenge"), 0);
      return id;
    });
    host.on("ws_send", ({ id, message }) => {
      if (message.type !== "text" || id !== this.socket) return null;
      const [type, a, ...rest] = JSON.parse(message.data!);
      setTimeout(() => this.receive(type, a, rest), 0);
      return null;
    });
  }

  /** Stores an event published by another client and passes it on. */
  publish(event: NostrEvent): void {
    this.stored.push(event);
    for (const [id, filters] of this.subs) if (matchFilters(filters, event)) this.say("EVENT", id, event);
  }

  /** Drops the connection, as a relay restart would. */
  drop(): void {
    const socket = this.socket;
    this.socket = null;
    this.subs.clear();
    if (socket) this.host.emit("websocket://message", { id: socket, type: "close" });
  }

  private say(...frame: unknown[]): void {
    if (this.socket) this.host.emit("websocket://message", { id: this.socket, type: "text", data: JSON.stringify(frame) });
  }

  private receive(type: string, a: unknown, rest: Filter[]): void {
    switch (type) {
      case "AUTH":
        this.say("OK", (a as NostrEvent).id, true, "");
        break;
      case "REQ":
        this.requests.push({ type, id: a as string, filters: rest });
        this.subs.set(a as string, rest);
        for (const event of this.matching(rest)) this.say("EVENT", a, event);
        this.say("EOSE", a);
        break;
      case "CLOSE":
        this.subs.delete(a as string);
        break;
      case "COUNT":
        this.requests.push({ type, id: a as string, filters: rest });
        this.say("COUNT", a, { count: this.stored.filter((e) => matchFilters(rest, e)).length });
        break;
      case "EVENT": {
        const event = a as NostrEvent;
        this.published.push(event);
        const [accepted, reason] = this.options.answer?.(event) ?? [true, ""];
        const ephemeral = event.kind >= 20000 && event.kind < 30000;
        if (!ephemeral) this.say("OK", event.id, accepted, reason);
        if (!accepted) break;
        if (ephemeral) {
          for (const [id, filters] of this.subs) if (matchFilters(filters, event)) this.say("EVENT", id, event);
        } else {
          this.publish(event);
        }
        break;
      }
    }
  }

  private matching(filters: Filter[]): NostrEvent[] {
    const found = new Map<string, NostrEvent>();
    const newestFirst = [...this.stored].sort((x, y) => y.created_at - x.created_at || (x.id < y.id ? -1 : 1));
    for (const filter of filters) {
      const hits = newestFirst.filter((e) => matchFilters([filter], e));
      for (const event of hits.slice(0, filter.limit ?? hits.length)) found.set(event.id, event);
    }
    return [...found.values()].sort((x, y) => y.created_at - x.created_at || (x.id < y.id ? -1 : 1));
  }
}
