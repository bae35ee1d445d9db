// The chat connections open in this window, without the chat's code: the frame closes
// them when the person signs out or changes organization, and the tray adds up their
// attention counters, whatever section shows. A chat stays open when the person leaves
// the Chat section, so that its unread messages still reach the tray.
import { Listeners } from "../store";

export interface OpenChat {
  /** Unread messages of the chat, for the tray's count. */
  readonly attention: number;
  close(): void;
}

const chats = new Map<string, OpenChat>();
const listeners = new Listeners();

export function openChat(key: string): OpenChat | undefined {
  return chats.get(key);
}

export function setOpenChat(key: string, chat: OpenChat): void {
  chats.set(key, chat);
  chatAttentionChanged();
}

/** The attention counter of every open chat connection (what the tray adds up). */
export function chatAttentionCounters(): number[] {
  return [...chats.values()].map((chat) => chat.attention);
}

export function onChatAttention(listener: () => void): () => void {
  return listeners.add(listener);
}

export function chatAttentionChanged(): void {
  listeners.notify();
}

/** Closes every chat connection (at sign-out or a change of organization). */
export function closeChatConnections(): void {
  const open = [...chats.values()];
  chats.clear();
  for (const chat of open) chat.close();
  chatAttentionChanged();
}
