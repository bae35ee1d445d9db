// The chat side of the dev cloud's data: chat apps with their client keys, the relay's
// own key, seeded members with keys of their own, channels and their first messages.
// Keys are derived from fixed names so that every start signs the same seed; they are
// development keys and protect nothing.

import { createHash } from "node:crypto";
import { finalizeEvent, getPublicKey, type Event } from "nostr-tools/pure";

/** How an app's open workflow hands out the session key (each a path the program must handle). */
export type CredentialPath =
  /** In the state data of a start answer that is already finished. */
  | "state"
  /** Not finished at start; the first poll finishes it with the key in its state data. */
  | "poll"
  /** The state data holds only a vault placeholder; the key comes from /reveal. */
  | "reveal";

export interface ChatApp {
  id: string;
  organization_uuid: string;
  name: string;
  description: string;
  client_key: string;
  enabled: boolean;
  credential_path: CredentialPath;
  channels: string[];
}

export interface ChatChannel {
  id: string;
  name: string;
  about: string;
}

export interface ChatMember {
  name: string;
  secretKey: Uint8Array;
  pubkey: string;
}

export const kinds = {
  profile: 0,
  reaction: 7,
  message: 9,
  typing: 20002,
  auth: 22242,
  channelMetadata: 39000,
  channelMemberAdded: 44100,
  channelMemberRemoved: 44101,
} as const;

export function devKey(name: string): Uint8Array {
  return new Uint8Array(createHash("sha256").update(`tessavel devcloud chat key: ${name}`).digest());
}

export const relayKey = devKey("relay");
export const relayPubkey = getPublicKey(relayKey);

function member(name: string): ChatMember {
  const secretKey = devKey(`member ${name}`);
  return { name, secretKey, pubkey: getPublicKey(secretKey) };
}

export const members: ChatMember[] = [member("Jonas Weber"), member("Priya Raman"), member("Ola Nordmann")];

export const channels: ChatChannel[] = [
  { id: "c0ffee00-0000-4000-8000-000000000001", name: "general", about: "Everything about the team." },
  { id: "c0ffee00-0000-4000-8000-000000000002", name: "releases", about: "What ships when." },
  { id: "c0ffee00-0000-4000-8000-000000000003", name: "front-desk", about: "Questions from the shop." },
];

export const chatApps: ChatApp[] = [
  {
    id: "ca000000-0000-4000-8000-000000000001",
    organization_uuid: "5f0c7d1e-8a42-4c19-9b3e-2d6a1f4e7c01",
    name: "Northwind team chat",
    description: "The engineering team's channels.",
    client_key: "tessavel_northwind-team",
    enabled: true,
    credential_path: "state",
    channels: [channels[0].id, channels[1].id],
  },
  {
    id: "ca000000-0000-4000-8000-000000000002",
    organization_uuid: "5f0c7d1e-8a42-4c19-9b3e-2d6a1f4e7c01",
    name: "Support desk",
    description: "Opened through a vault: the key is revealed after the workflow.",
    client_key: "tessavel_northwind-support",
    enabled: true,
    credential_path: "reveal",
    channels: [channels[0].id],
  },
  {
    id: "ca000000-0000-4000-8000-000000000003",
    organization_uuid: "5f0c7d1e-8a42-4c19-9b3e-2d6a1f4e7c01",
    name: "Archive chat",
    description: "Chat is turned off for this app.",
    client_key: "tessavel_northwind-archive",
    enabled: false,
    credential_path: "state",
    channels: [],
  },
  {
    id: "ca000000-0000-4000-8000-000000000004",
    organization_uuid: "a3e91b27-64d0-4f8b-8c15-7e2b9d0c5f02",
    name: "Harbor & Pine chat",
    description: "The shop's front desk.",
    client_key: "tessavel_harborpine-front",
    enabled: true,
    credential_path: "poll",
    channels: [channels[2].id],
  },
];

const seededMessages: [channel: number, member: number, minutesAgo: number, text: string][] = [
  [0, 0, 180, "Morning all. The **staging** cluster is back."],
  [0, 1, 170, "Thanks! I'll rerun the nightly suite."],
  [0, 2, 95, "Reminder: design review at 14:00, notes in `docs/review.md`."],
  [0, 0, 40, "Nightly suite is green again."],
  [1, 1, 300, "0.1.61 is tagged."],
  [1, 0, 120, "Release notes draft: https://example.com/notes"],
  [2, 2, 60, "A customer asks whether the oak shelves come in 120 cm."],
  [2, 1, 30, "They do, from next week."],
];

/** Events a fresh relay holds: profiles, channel metadata, memberships and messages. */
export function seedEvents(now = Date.now()): Event[] {
  const at = (minutesAgo: number) => Math.floor(now / 1000) - minutesAgo * 60;
  const events: Event[] = [];
  for (const m of members) {
    events.push(finalizeEvent({ kind: kinds.profile, created_at: at(1000), tags: [], content: JSON.stringify({ name: m.name }) }, m.secretKey));
  }
  for (const channel of channels) {
    events.push(
      finalizeEvent(
        { kind: kinds.channelMetadata, created_at: at(1000), tags: [["d", channel.id], ["name", channel.name], ["about", channel.about]], content: "" },
        relayKey,
      ),
    );
    for (const m of members) events.push(membershipEvent(channel.id, m.pubkey, at(900)));
  }
  for (const [channel, author, minutesAgo, text] of seededMessages) {
    events.push(
      finalizeEvent({ kind: kinds.message, created_at: at(minutesAgo), tags: [["h", channels[channel].id]], content: text }, members[author].secretKey),
    );
  }
  return events;
}

export function membershipEvent(channel: string, pubkey: string, createdAt = Math.floor(Date.now() / 1000)): Event {
  return finalizeEvent({ kind: kinds.channelMemberAdded, created_at: createdAt, tags: [["h", channel], ["p", pubkey]], content: "" }, relayKey);
}

export function chatAppByKey(clientKey: string): ChatApp | undefined {
  return chatApps.find((app) => app.client_key === clientKey);
}
