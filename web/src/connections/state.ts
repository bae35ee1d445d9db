// The Connections screen's data and how it changes, without any I/O: the order the list
// shows, the words for each status, and a reconnect waiting for the browser to finish.
import type { Connection, ConnectionKind, ConnectionStatus, OrganizationRole } from "../cloud/api";

export interface ConnectionsData {
  connections: Connection[];
  role: OrganizationRole;
}

export const statusNames: Record<ConnectionStatus, string> = {
  connected: "Connected",
  needs_attention: "Needs attention",
  disconnected: "Disconnected",
};

export const kindNames: Record<ConnectionKind, string> = {
  source_control: "Source control",
  tickets: "Ticket system",
  chat: "Chat workspace",
  storage: "Cloud storage",
};

const statusRank: Record<ConnectionStatus, number> = { needs_attention: 0, disconnected: 1, connected: 2 };

/** What needs the person first, then by name. */
export function ordered(connections: Connection[]): Connection[] {
  return [...connections].sort((a, b) => statusRank[a.status] - statusRank[b.status] || a.name.localeCompare(b.name));
}

/** The list with one connection replaced by its newer state; an unknown one is added. */
export function withConnection(connections: Connection[], updated: Connection): Connection[] {
  const known = connections.some((c) => c.connection_uuid === updated.connection_uuid);
  return known ? connections.map((c) => (c.connection_uuid === updated.connection_uuid ? updated : c)) : [...connections, updated];
}

/**
 * Reconnects still waiting, given a fresh list: one ends when its connection works again
 * or is gone from the list; the others wait on.
 */
export function stillWaiting(waiting: ReadonlySet<string>, connections: Connection[]): Set<string> {
  const next = new Set<string>();
  for (const uuid of waiting) {
    const connection = connections.find((c) => c.connection_uuid === uuid);
    if (connection && connection.status !== "connected") next.add(uuid);
  }
  return next;
}

/** What the Reconnect button of a connection reads. */
export function reconnectLabel(connection: Connection): string {
  return connection.status === "disconnected" ? "Connect" : "Reconnect";
}
