// The chat's data and the pure rules on it: event kinds, which received events count as
// valid, relay frames, filters of the chat's subscriptions, and how the screen folds
// events into channels and messages.
import { getEventHash, verifyEvent } from "nostr-tools/pure";

/** Where a chat connection's relay client stands. */
export type RelayState = "idle" | "connecting" | "authenticating" | "ready" | "failed" | "closed";

export interface NostrEvent {
  id: string;
  pubkey: string;
  created_at: number;
  kind: number;
  tags: string[][];
  content: string;
  sig: string;
}

export type Filter = {
  ids?: string[];
  authors?: string[];
  kinds?: number[];
  since?: number;
  until?: number;
  limit?: number;
} & { [tag: `#${string}`]: string[] };

export const kinds = {
  profile: 0,
  delete: 5,
  reaction: 7,
  message: 9,
  moderatorDelete: 9005,
  channelEdit: 9002,
  channelCreate: 9007,
  channelJoin: 9021,
  channelLeave: 9022,
  channelMetadata: 39000,
  channelAdmins: 39001,
  channelMembers: 39002,
  channelMemberAdded: 44100,
  channelMemberRemoved: 44101,
  systemMessage: 40099,
  pin: 40004,
  edit: 40003,
  dmOpen: 41010,
  typing: 20002,
  auth: 22242,
  readState: 30078,
  blossomAuth: 24242,
  httpAuth: 27235,
} as const;

/** A chat failure with its code (snake_case), as the host and the relay client report them. */
export class ChatError extends Error {
  constructor(
    readonly code: string,
    message = code,
  ) {
    super(message);
  }
}

const hex64 = /^[0-9a-f]{64}$/;
const hex128 = /^[0-9a-f]{128}$/;
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isHex64(text: unknown): text is string {
  return typeof text === "string" && hex64.test(text);
}

/** The NIP-01 id of an event's content (the caller vouches for the fields' types). */
export function eventId(event: Omit<NostrEvent, "id" | "sig">): string {
  return getEventHash(event);
}

/** The fields of an event with their types, and its keys, id and signature as lower-case hex. */
export function hasEventShape(value: unknown): value is NostrEvent {
  if (typeof value !== "object" || value === null) return false;
  const e = value as Record<string, unknown>;
  if (!isHex64(e.id) || !isHex64(e.pubkey) || typeof e.sig !== "string" || !hex128.test(e.sig)) return false;
  if (!Number.isSafeInteger(e.kind) || (e.kind as number) < 0) return false;
  if (!Number.isSafeInteger(e.created_at) || (e.created_at as number) < 0) return false;
  if (typeof e.content !== "string") return false;
  return Array.isArray(e.tags) && e.tags.every((t) => Array.isArray(t) && t.every((s) => typeof s === "string"));
}

/** Recomputes the id and verifies the BIP-340 signature of a well-formed event. */
export function checkEvent(event: NostrEvent): boolean {
  try {
    // A fresh object: the library remembers its verdict on the object it was given.
    const { id, pubkey, created_at, kind, tags, content, sig } = event;
    return verifyEvent({ id, pubkey, created_at, kind, tags, content, sig });
  } catch {
    return false;
  }
}

/** Shape, lower-case hex, recomputed id and BIP-340 signature. */
export function isValidEvent(value: unknown): value is NostrEvent {
  return hasEventShape(value) && checkEvent(value);
}

/** How an AUTH event names the relay: "ws" or "wss", "://" and the host in lower case. */
export function normalizedRelayUrl(url: string): string {
  try {
    const parsed = new URL(url);
    const scheme = parsed.protocol === "wss:" || parsed.protocol === "https:" ? "wss" : "ws";
    return `${scheme}://${parsed.host.toLowerCase()}`;
  } catch {
    return url;
  }
}

/** The kinds only the relay itself may sign: channel metadata, admins and members. */
export const relaySignedKinds: readonly number[] = [kinds.channelMetadata, kinds.channelAdmins, kinds.channelMembers];

/** False for an event of a relay-signed kind that another key signed, when the relay's key is known. */
export function signedByWhoMay(event: NostrEvent, relayPublicKey: string | null): boolean {
  return relayPublicKey === null || !relaySignedKinds.includes(event.kind) || event.pubkey === relayPublicKey;
}

export function channelId(text: string): string {
  if (!uuid.test(text)) throw new ChatError("channel_id_invalid", "That is not a channel id.");
  return text.toLowerCase();
}

export function isEphemeral(kind: number): boolean {
  return kind >= 20000 && kind < 30000;
}

export const channelKinds = [
  kinds.message,
  kinds.reaction,
  kinds.delete,
  kinds.moderatorDelete,
  kinds.edit,
  kinds.typing,
  kinds.systemMessage,
  kinds.pin,
];

/** The kinds that change a message already shown: reactions, edits and deletions. */
export const messageChangeKinds = [kinds.reaction, kinds.delete, kinds.moderatorDelete, kinds.edit];

/** The changes of these messages of the channel, which a page of messages alone lacks. */
export function messageChangesFilter(channel: string, messageIds: string[]): Filter {
  return { kinds: [...messageChangeKinds], "#h": [channelId(channel)], "#e": [...messageIds] };
}

export function channelFilter(channel: string, limit = 100): Filter {
  return { kinds: [...channelKinds], "#h": [channelId(channel)], limit };
}

export function membershipFilter(pubkey: string): Filter {
  return { kinds: [kinds.channelMemberAdded, kinds.channelMemberRemoved], "#p": [pubkey] };
}

/** A relay frame: a JSON array whose first element is a string; anything else is null. */
export function parseFrame(text: string): [string, ...unknown[]] | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return Array.isArray(value) && typeof value[0] === "string" ? (value as [string, ...unknown[]]) : null;
}

export const maxBackoffMs = 30_000;

export function nextBackoff(ms: number): number {
  return Math.min(ms * 2, maxBackoffMs);
}

/** The code of a failure as the host words it ("code" or "code: detail"), and its text. */
export function failureOf(error: unknown): { code: string; message: string } {
  if (error instanceof ChatError) return { code: error.code, message: error.message };
  const text = (error instanceof Error ? error.message : String(error)).replace(/^Error: /, "");
  const code = /^([a-z][a-z0-9_]*)(?::|$)/.exec(text)?.[1] ?? text;
  return { code, message: text };
}

// ---------------------------------------------------------------------------------------
// What the screen shows

export function tagValue(event: NostrEvent, name: string): string | undefined {
  return event.tags.find((t) => t[0] === name)?.[1];
}

export interface ChannelInfo {
  id: string;
  name: string;
  about: string;
}

/** Channels the key is a member of, from membership events (the latest per channel wins). */
export function memberChannels(events: NostrEvent[]): string[] {
  const latest = new Map<string, NostrEvent>();
  for (const event of events) {
    const channel = tagValue(event, "h");
    if (!channel) continue;
    const before = latest.get(channel);
    if (!before || event.created_at >= before.created_at) latest.set(channel, event);
  }
  return [...latest]
    .filter(([, event]) => event.kind === kinds.channelMemberAdded)
    .map(([channel]) => channel.toLowerCase())
    .sort();
}

export function channelInfo(event: NostrEvent): ChannelInfo | null {
  const id = tagValue(event, "d");
  if (event.kind !== kinds.channelMetadata || !id) return null;
  return { id: id.toLowerCase(), name: tagValue(event, "name") || id, about: tagValue(event, "about") ?? "" };
}

/** The channels' metadata by channel id; of several for one channel, the latest. */
export function channelInfos(events: NostrEvent[]): Map<string, ChannelInfo> {
  const found = new Map<string, { info: ChannelInfo; at: number }>();
  for (const event of events) {
    const info = channelInfo(event);
    const before = info && found.get(info.id);
    if (info && (!before || event.created_at >= before.at)) found.set(info.id, { info, at: event.created_at });
  }
  return new Map([...found].map(([id, { info }]) => [id, info]));
}

export interface ChatMessage {
  id: string;
  pubkey: string;
  created_at: number;
  content: string;
  /** Reaction text → the keys that gave it; a reaction is any text a member sends. */
  reactions: ReadonlyMap<string, string[]>;
}

export interface ChannelView {
  messages: ChatMessage[];
  /** Key → when their last typing event was seen (ms). */
  typing: ReadonlyMap<string, number>;
  /** True once older messages were asked for and none came. */
  complete: boolean;
  /**
   * Deleted messages → who deleted them (null: a moderator), so that a copy sent again
   * (after a reconnect, or in an older page) stays away.
   */
  removed: ReadonlyMap<string, string | null>;
  /** How far back (seconds) pages of older messages reached, deleted ones included. */
  reached: number | null;
}

export const emptyChannel: ChannelView = { messages: [], typing: new Map(), complete: false, removed: new Map(), reached: null };

function isRemoved(removed: ReadonlyMap<string, string | null>, message: { id: string; pubkey: string }): boolean {
  const by = removed.get(message.id);
  return by !== undefined && (by === null || by === message.pubkey);
}

function byTime(a: { created_at: number; id: string }, b: { created_at: number; id: string }): number {
  return a.created_at - b.created_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

/**
 * Folds channel events into the view; `now` is for typing. Events are taken oldest
 * first (a relay sends stored events newest first, and a reaction, edit or deletion must
 * find its message), and an event already folded in changes nothing, so that the same
 * events sent again after a reconnect leave the view as it was.
 */
export function applyChannelEvents(view: ChannelView, events: NostrEvent[], now: number): ChannelView {
  if (events.length === 0) return view;
  const byId = new Map(view.messages.map((m) => [m.id, m]));
  const typing = new Map(view.typing);
  let removed = view.removed;
  let changed = false;
  for (const event of [...events].sort(byTime)) {
    switch (event.kind) {
      case kinds.message:
        typing.delete(event.pubkey);
        if (byId.has(event.id) || isRemoved(removed, event)) break;
        byId.set(event.id, { id: event.id, pubkey: event.pubkey, created_at: event.created_at, content: event.content, reactions: new Map() });
        changed = true;
        break;
      case kinds.reaction: {
        const target = event.tags.filter((t) => t[0] === "e").at(-1)?.[1];
        const message = target === undefined ? undefined : byId.get(target);
        if (!message) break;
        const text = event.content === "" || event.content === "+" ? "+1" : event.content;
        const keys = message.reactions.get(text) ?? [];
        if (keys.includes(event.pubkey)) break;
        byId.set(message.id, { ...message, reactions: new Map(message.reactions).set(text, [...keys, event.pubkey]) });
        changed = true;
        break;
      }
      case kinds.delete:
      case kinds.moderatorDelete:
        for (const tag of event.tags) {
          if (tag[0] !== "e" || tag[1] === undefined) continue;
          // Anyone may delete their own message; a moderator any message.
          const by = event.kind === kinds.moderatorDelete ? null : event.pubkey;
          const before = removed.get(tag[1]);
          if (before === null || before === by) continue;
          removed = new Map(removed).set(tag[1], by);
          const message = byId.get(tag[1]);
          if (message && isRemoved(removed, message)) {
            byId.delete(message.id);
            changed = true;
          }
        }
        break;
      case kinds.edit: {
        const target = tagValue(event, "e");
        const message = target === undefined ? undefined : byId.get(target);
        if (!message || message.pubkey !== event.pubkey || message.content === event.content) break;
        byId.set(message.id, { ...message, content: event.content });
        changed = true;
        break;
      }
      case kinds.typing:
        typing.set(event.pubkey, now);
        break;
    }
  }
  const messages = changed ? [...byId.values()].sort(byTime) : view.messages;
  return { ...view, messages, typing, removed };
}

/** Where the next page of older messages starts (seconds), or null before any message. */
export function olderPageUntil(view: ChannelView): number | null {
  const oldest = view.messages[0]?.created_at ?? null;
  if (oldest === null) return view.reached;
  return view.reached === null ? oldest : Math.min(oldest, view.reached);
}

/**
 * Folds a page of older messages with their changes. The channel is complete when the
 * page brought no message that was not known already (shown, or deleted); a page whose
 * messages were all deleted still moves the next page further back.
 */
export function applyOlderPage(view: ChannelView, events: NostrEvent[], now: number): ChannelView {
  const shown = new Set(view.messages.map((m) => m.id));
  const messages = events.filter((e) => e.kind === kinds.message);
  const known = messages.every((e) => shown.has(e.id) || view.removed.has(e.id));
  const next = applyChannelEvents(view, events, now);
  const reached = messages.reduce((at, e) => Math.min(at, e.created_at), view.reached ?? Infinity);
  return { ...next, complete: known, reached: Number.isFinite(reached) ? reached : view.reached };
}

export function applyChannelEvent(view: ChannelView, event: NostrEvent, now: number): ChannelView {
  return applyChannelEvents(view, [event], now);
}

export const typingShownMs = 6000;

export function typingNow(view: ChannelView, now: number, self: string): string[] {
  return [...view.typing]
    .filter(([key, at]) => key !== self && now - at < typingShownMs)
    .map(([key]) => key);
}

/** The display name from a profile event, if it has one. */
export function profileName(event: NostrEvent): string | null {
  if (event.kind !== kinds.profile) return null;
  try {
    const json = JSON.parse(event.content) as { name?: unknown; display_name?: unknown };
    const name = typeof json.display_name === "string" && json.display_name.trim() ? json.display_name : json.name;
    return typeof name === "string" && name.trim() ? name.trim() : null;
  } catch {
    return null;
  }
}

export function shortKey(pubkey: string): string {
  return `${pubkey.slice(0, 8)}…`;
}

/** What the chat header says about the relay connection; `at` formats a clock time. */
export function relayStatusText(
  relay: { state: RelayState; failure: string | null; nextAttemptAt: number | null },
  at: (ms: number) => string,
): string {
  switch (relay.state) {
    case "idle":
    case "connecting":
      return "Connecting…";
    case "authenticating":
      return "Signing in to the chat…";
    case "ready":
      return "Connected";
    case "closed":
      return relay.nextAttemptAt === null ? "Disconnected." : `Disconnected. Trying again at ${at(relay.nextAttemptAt)}.`;
    case "failed":
      return relay.failure === "auth_sign_failed"
        ? "The chat could not be signed in to: this session could not sign its sign-in."
        : `The chat refused this session: ${relay.failure || "no reason given"}.`;
  }
}

// ---------------------------------------------------------------------------------------
// Unread messages per channel

/**
 * A channel's unread messages in two disjoint parts, split at `since` (seconds): those
 * created before it are counted once by the relay (`base`, null until the count answers),
 * those created from it on are the live events seen (`live`, by id, so that an event sent
 * again counts once). Neither part can hold a message of the other, whatever order the
 * count's answer and the events arrive in.
 */
export interface ChannelUnread {
  base: number | null;
  live: ReadonlySet<string>;
}

export interface UnreadState {
  /** The current split; a count asked for an earlier one is out of date. */
  round: number;
  since: number;
  channels: ReadonlyMap<string, ChannelUnread>;
  /** The channel on screen: read as its messages come. */
  viewing: string | null;
}

export const noUnread: UnreadState = { round: 0, since: 0, channels: new Map(), viewing: null };

const nothingUnread: ChannelUnread = { base: 0, live: new Set() };

/** Starts counting again for these channels, split at `since` (at the start and after a reconnect). */
export function unreadRestart(state: UnreadState, channels: string[], since: number): UnreadState {
  const fresh = new Map(
    channels.map((channel): [string, ChannelUnread] => [channel, channel === state.viewing ? nothingUnread : { base: null, live: new Set() }]),
  );
  return { ...state, round: state.round + 1, since, channels: fresh };
}

/** The relay's count of a channel's unread messages before the split of `round`. */
export function unreadCounted(state: UnreadState, round: number, channel: string, count: number | null): UnreadState {
  const before = state.channels.get(channel);
  if (round !== state.round || !before || channel === state.viewing || count === null) return state;
  return { ...state, channels: new Map(state.channels).set(channel, { ...before, base: Math.max(0, count) }) };
}

/**
 * A message that came on the unread subscription: unread when it is in a channel not on
 * screen, by someone else, after what was read there (`lastRead`, seconds) and from the
 * split on (older ones are the count's).
 */
export function unreadReceived(state: UnreadState, event: NostrEvent, self: string, lastRead: number): UnreadState {
  if (event.kind !== kinds.message || event.pubkey === self) return state;
  if (event.created_at < state.since || event.created_at <= lastRead) return state;
  const channel = tagValue(event, "h")?.toLowerCase();
  const before = channel === undefined ? undefined : state.channels.get(channel);
  if (!before || channel === state.viewing || before.live.has(event.id)) return state;
  return { ...state, channels: new Map(state.channels).set(channel!, { ...before, live: new Set(before.live).add(event.id) }) };
}

/** The channel now on screen (or none); it has nothing unread while it shows. */
export function unreadViewing(state: UnreadState, channel: string | null): UnreadState {
  if (state.viewing === channel) return state;
  const channels = channel !== null && state.channels.has(channel) ? new Map(state.channels).set(channel, nothingUnread) : state.channels;
  return { ...state, viewing: channel, channels };
}

export function unreadCount(state: UnreadState, channel: string): number {
  const entry = state.channels.get(channel);
  return entry ? (entry.base ?? 0) + entry.live.size : 0;
}

/** All unread messages of the chat: its attention counter for the tray. */
export function unreadTotal(state: UnreadState): number {
  let total = 0;
  for (const channel of state.channels.keys()) total += unreadCount(state, channel);
  return total;
}

// ---------------------------------------------------------------------------------------
// Chat links the person pastes

export interface LinkedApp {
  id: string;
  name: string;
  description: string;
  client_key: string;
}

/** A resolved link as an entry of the chat app list; its id keys the chat connection. */
export function linkedApp(link: { client_key: string; app_name: string | null; identity_app_uuid: string | null; chat_url: string }): LinkedApp {
  return {
    id: link.identity_app_uuid ?? `link:${link.client_key}`,
    name: link.app_name ?? new URL(link.chat_url).host,
    description: link.chat_url,
    client_key: link.client_key,
  };
}

/** What the person reads when a link does not resolve. */
export function linkProblemText(error: unknown): string {
  const { code, message } = failureOf(error);
  switch (code) {
    case "link_invalid":
      return "That is not a chat link. Paste the chat's https address, such as https://chat.example.com.";
    case "link_unreachable":
      return "The chat site did not answer. Check the address and the network, then try again.";
    case "link_not_a_chat":
      return "That site answered, but it is not a chat that this program can open.";
    default:
      return `The link could not be opened: ${message}`;
  }
}

// ---------------------------------------------------------------------------------------
// Opening a chat from a link or an AI tool ("/chat/<id>")

/**
 * What an id of the chat's navigation target names: one of the person's chat apps (by id
 * or client key), one of their conversations, or else a channel when it has a channel's
 * shape; null when it names nothing this window can open.
 */
export type ChatTarget<App, Conversation> =
  | { kind: "app"; app: App }
  | { kind: "conversation"; conversation: Conversation }
  | { kind: "channel"; id: string };

export function chatTarget<App extends { id: string; client_key: string }, Conversation extends { id: string }>(
  id: string,
  apps: App[],
  conversations: Conversation[],
): ChatTarget<App, Conversation> | null {
  const app = apps.find((a) => a.id === id || a.client_key === id);
  if (app) return { kind: "app", app };
  const plain = (text: string) => text.replace(/-/g, "").toLowerCase();
  const conversation = conversations.find((c) => plain(c.id) === plain(id));
  if (conversation) return { kind: "conversation", conversation };
  return uuid.test(id) ? { kind: "channel", id: id.toLowerCase() } : null;
}

export const chatNotFoundText = "That chat couldn’t be found: it isn’t one of your chat apps, conversations or channels in this organization.";
export const channelNotFoundText = (app: string) => `That channel isn’t one of your channels in ${app}.`;
