// The chat's one way to the host: the relay socket through the host's WebSocket client,
// the signer whose key stays in the host, and the chat connection that opens a chat app
// through the workflow API and ties a relay client to it.
import { systemClock, type Clock } from "../clock";
import { invoke, listen } from "../host";
import { readJson, readText, writeJson, writeText } from "../storage";
import "./commands";
import { type OpenSocket, RelayClient, remoteSigner, type Signer } from "./relay";
import {
  ChatError,
  failureOf,
  type Filter,
  kinds,
  type LinkedApp,
  linkedApp,
  messageChangesFilter,
  noUnread,
  type NostrEvent,
  tagValue,
  unreadCount,
  unreadCounted,
  unreadReceived,
  unreadRestart,
  type UnreadState,
  unreadTotal,
  unreadViewing,
} from "./state";
import { chatAttentionChanged, openChat, setOpenChat } from "./open_chats";
import type { EventVerifier } from "./verify";
import { windowVerifier } from "./worker_verifier";
import { Listeners } from "../store";

// ---- the socket

let userAgent: Promise<string> | null = null;

/** The chat's user agent, asked of the host once per page. */
function chatUserAgent(): Promise<string> {
  userAgent ??= invoke("wisp_user_agent").catch((error) => {
    userAgent = null;
    throw error;
  });
  return userAgent;
}

/** A relay socket through the host; text sent before it opens is sent once it has. */
export const hostSocket: OpenSocket = (url, handlers) => {
  let id: string | null = null;
  let ended = false;
  const pending: string[] = [];
  // The relay may speak before the host's answer to ws_connect arrives here.
  const early: { id: string; type: string; data?: unknown }[] = [];

  const end = () => {
    if (ended) return;
    ended = true;
    stopListening();
    handlers.closed();
  };
  const handle = (message: { id: string; type: string; data?: unknown }) => {
    if (message.type === "text") handlers.message(String(message.data ?? ""));
    else if (message.type === "close" || message.type === "error") end();
  };
  const stopListening = listen("websocket://message", (message) => {
    if (ended) return;
    if (id === null) early.push(message);
    else if (message.id === id) handle(message);
  });
  const send = (text: string) => {
    invoke("ws_send", { id: id as string, message: { type: "text", data: text } }).catch(() => close());
  };
  const close = () => {
    if (ended) return;
    if (id !== null) invoke("ws_send", { id, message: { type: "close", code: 1000 } }).catch(() => {});
    end();
  };

  chatUserAgent()
    .then((agent) => invoke("ws_connect", { url, headers: { "User-Agent": agent } }))
    .then((opened) => {
      if (ended) {
        invoke("ws_send", { id: opened, message: { type: "close", code: 1000 } }).catch(() => {});
        return;
      }
      id = opened;
      for (const message of early.splice(0)) if (message.id === opened && !ended) handle(message);
      for (const text of pending.splice(0)) if (!ended) send(text);
    })
    .catch(() => end());

  return {
    send(text) {
      if (ended) return;
      if (id === null) pending.push(text);
      else send(text);
    },
    close,
  };
};

function onlineEvents(handler: () => void): () => void {
  window.addEventListener("online", handler);
  return () => window.removeEventListener("online", handler);
}

export function hostSigner(connection: string, pubkey: string, clock: Clock = systemClock): Signer {
  return remoteSigner(pubkey, clock, {
    sign: (event) => invoke("wisp_sign", { connection, event }),
    encryptSelf: (plaintext) => invoke("wisp_encrypt_self", { connection, plaintext }),
    decryptSelf: (payload) => invoke("wisp_decrypt_self", { connection, payload }),
  });
}

// ---- the chat connection

export type ConnectionStatus =
  | { state: "idle" }
  | { state: "connecting" }
  | { state: "ready" }
  | { state: "error"; code: string; message: string };

export interface ChatConnectionOptions {
  /** The person's access token for the chat app. */
  accessToken(): Promise<string>;
  clock?: Clock;
  openSocket?: OpenSocket;
  onOnline?: (handler: () => void) => () => void;
  verifier?: EventVerifier;
}

function member(value: unknown, name: string): unknown {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>)[name] : undefined;
}

export class ChatConnection {
  status: ConnectionStatus = { state: "idle" };
  relay: RelayClient | null = null;
  publicKey: string | null = null;
  relayUrl: string | null = null;
  relayPublicKey: string | null = null;
  bootstrap: unknown = null;
  stateData: unknown = null;
  /** Unread messages per channel; their sum is the attention counter that feeds the tray. */
  private unreadState: UnreadState = noUnread;
  /** The channels the person is a member of. */
  private channels: string[] = [];
  private stopUnread: (() => void) | null = null;

  private generation = 0;
  private readonly listeners = new Listeners();

  /** `key` is the chat app entry's id; the host keeps the session key under it. */
  constructor(
    readonly key: string,
    readonly clientKey: string,
    private readonly options: ChatConnectionOptions,
  ) {}

  subscribe(listener: () => void): () => void {
    return this.listeners.add(listener);
  }

  private changed(): void {
    this.listeners.notify();
    chatAttentionChanged();
  }

  async open(): Promise<void> {
    if (this.status.state === "ready" || this.status.state === "connecting") return;
    const generation = ++this.generation;
    this.status = { state: "connecting" };
    this.changed();
    try {
      const token = await this.options.accessToken();
      const opened = await invoke("wisp_open", { connection: this.key, clientKey: this.clientKey, token, displayName: null });
      if (generation !== this.generation) {
        await invoke("wisp_close", { connection: this.key }).catch(() => {});
        return;
      }
      const fromState = member(opened.state_data, "relay_url");
      const fromBootstrap = member(opened.bootstrap, "relay_url");
      const relayUrl = typeof fromState === "string" && fromState ? fromState : typeof fromBootstrap === "string" ? fromBootstrap : "";
      if (!relayUrl) throw new ChatError("relay_url_missing", "The chat app names no relay.");
      const relayKey = member(opened.state_data, "relay_public_key");
      const clock = this.options.clock ?? systemClock;
      this.publicKey = opened.public_key;
      this.bootstrap = opened.bootstrap;
      this.stateData = opened.state_data;
      this.relayUrl = relayUrl;
      this.relayPublicKey = typeof relayKey === "string" && /^[0-9a-fA-F]{64}$/.test(relayKey) ? relayKey.toLowerCase() : null;
      this.relay = new RelayClient({
        url: relayUrl,
        signer: hostSigner(this.key, opened.public_key, clock),
        openSocket: this.options.openSocket ?? hostSocket,
        clock,
        onOnline: this.options.onOnline ?? onlineEvents,
        verifier: this.options.verifier ?? windowVerifier(),
        relayPublicKey: this.relayPublicKey,
      });
      const relay = this.relay;
      relay.onState((state) => {
        if (state === "ready") {
          // After the client has sent its kept subscriptions again, so that the unread
          // subscription made anew is not sent twice.
          queueMicrotask(() => {
            if (this.relay === relay) this.recountUnread();
          });
        } else if (state === "closed" || state === "failed") {
          // Made anew, with a new split, when the connection is back.
          this.stopUnread?.();
          this.stopUnread = null;
        }
        this.changed();
      });
      this.status = { state: "ready" };
      this.changed();
      void this.relay.connect();
    } catch (error) {
      if (generation !== this.generation) return;
      const { code, message } = failureOf(error);
      this.status = { state: "error", code, message };
      this.changed();
    }
  }

  close(): void {
    this.generation++;
    if (this.status.state === "ready") this.relay?.close();
    this.relay = null;
    this.stopUnread?.();
    this.stopUnread = null;
    this.channels = [];
    invoke("wisp_close", { connection: this.key }).catch(() => {});
    // The round goes on, so that a count still on its way cannot land in a later opening.
    this.unreadState = { ...noUnread, round: this.unreadState.round };
    this.status = { state: "idle" };
    this.changed();
  }

  /**
   * A page of the channel's messages from `until` (seconds) back, with their reactions,
   * edits and deletions, so that an older message shows as it stands.
   */
  async olderMessages(channel: string, until: number, limit: number): Promise<NostrEvent[]> {
    const relay = this.relay;
    if (!relay) return [];
    const messages = await relay.query([{ kinds: [kinds.message], "#h": [channel], until, limit }], "older");
    return [...messages, ...(await this.messageChanges(channel, messages.filter((e) => e.kind === kinds.message).map((e) => e.id)))];
  }

  /** The reactions, edits and deletions of these messages. */
  async messageChanges(channel: string, messageIds: string[]): Promise<NostrEvent[]> {
    const relay = this.relay;
    if (!relay || messageIds.length === 0) return [];
    return relay.query([messageChangesFilter(channel, messageIds)], "changes");
  }

  get attention(): number {
    return unreadTotal(this.unreadState);
  }

  unread(channel: string): number {
    return unreadCount(this.unreadState, channel);
  }

  /** The person's channels (from membership): their unread messages are counted from now on. */
  watchChannels(channels: string[]): void {
    const same = channels.length === this.channels.length && channels.every((c) => this.channels.includes(c));
    this.channels = [...channels];
    if (!same) this.recountUnread();
  }

  /** The channel on screen, or null; it has nothing unread while it shows. */
  setViewing(channel: string | null): void {
    this.setUnreadState(unreadViewing(this.unreadState, channel));
  }

  /**
   * Counts what is unread again: the relay counts the messages before a new split, and a
   * subscription from the split on adds each new message as it comes. Done when the
   * relay is ready (at the start and after every reconnect) and when the channels change.
   */
  private recountUnread(): void {
    const relay = this.relay;
    const self = this.publicKey;
    if (relay?.state !== "ready" || !self) return;
    const clock = this.options.clock ?? systemClock;
    const since = Math.floor(clock.now() / 1000);
    this.setUnreadState(unreadRestart(this.unreadState, this.channels, since));
    const round = this.unreadState.round;
    this.stopUnread?.();
    this.stopUnread = null;
    if (this.channels.length === 0) return;
    this.stopUnread = relay.subscribe({
      id: "unread",
      filters: [{ kinds: [kinds.message], "#h": [...this.channels], since }],
      onEvent: (event) => {
        const channel = tagValue(event, "h")?.toLowerCase() ?? "";
        this.setUnreadState(unreadReceived(this.unreadState, event, self, lastRead(this.key, channel)));
      },
    });
    for (const channel of this.channels) {
      if (channel === this.unreadState.viewing) continue;
      void this.countUnread(relay, round, channel, lastRead(this.key, channel), since - 1);
    }
  }

  /** Counts the channel's messages by others after `after` up to `until` (seconds). */
  private async countUnread(relay: RelayClient, round: number, channel: string, after: number, until: number): Promise<void> {
    if (until <= after) return this.setUnreadState(unreadCounted(this.unreadState, round, channel, 0));
    const filter: Filter = { kinds: [kinds.message], "#h": [channel], since: after + 1, until };
    const [total, own] = await Promise.all([
      relay.count([filter], `unread:${channel}`),
      relay.count([{ ...filter, authors: [this.publicKey as string] }], `own:${channel}`),
    ]);
    if (total === null) return;
    this.setUnreadState(unreadCounted(this.unreadState, round, channel, total - (own ?? 0)));
  }

  private setUnreadState(next: UnreadState): void {
    if (next === this.unreadState) return;
    this.unreadState = next;
    this.changed();
  }
}

// ---- the connections of this page

/** The page's one connection for a chat app entry; it stays open until the frame closes it. */
export function chatConnectionFor(key: string, clientKey: string, options: ChatConnectionOptions): ChatConnection {
  const open = openChat(key);
  if (open instanceof ChatConnection && open.clientKey === clientKey) return open;
  open?.close();
  const connection = new ChatConnection(key, clientKey, options);
  setOpenChat(key, connection);
  return connection;
}

/** Opens a link from a message in the person's browser, never in the window. */
export function openLink(url: string): void {
  if (!/^https?:\/\//i.test(url)) return;
  invoke("opener_open_url", { url }).catch((error) => console.error("the link did not open", error));
}

// ---- what the person has read, per chat app and channel (seconds), on this computer

const readKey = (app: string, channel: string) => `chat.read.${app}.${channel}`;

export function lastRead(app: string, channel: string): number {
  const value = Number(readText(readKey(app, channel)) ?? "0");
  return Number.isFinite(value) ? value : 0;
}

export function markRead(app: string, channel: string, seconds: number): void {
  if (seconds > lastRead(app, channel)) writeText(readKey(app, channel), String(seconds));
}

// ---- chat links the person opened, per organization, on this computer

const linksKey = (organization: string | null) => `chat.links.${organization ?? "none"}`;

export function savedLinks(organization: string | null): LinkedApp[] {
  const value = readJson(linksKey(organization));
  return Array.isArray(value)
    ? value.filter((a): a is LinkedApp => typeof a?.id === "string" && typeof a?.client_key === "string" && typeof a?.name === "string")
    : [];
}

/** Resolves a pasted chat link (the host fetches the site's configuration) and keeps it. */
export async function openChatLink(organization: string | null, link: string): Promise<LinkedApp> {
  const app = linkedApp(await invoke("wisp_resolve_link", { link }));
  const others = savedLinks(organization).filter((a) => a.id !== app.id);
  // A full storage only costs the entry at the next start.
  writeJson(linksKey(organization), [...others, app]);
  return app;
}
