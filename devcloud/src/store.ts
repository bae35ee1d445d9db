// The dev cloud's data: read from the seed file at start and held in memory only, so that
// every start begins from the same data set. Times in the seed may be written relative
// to the start ("-3h", "-50m", "-2d") so that the data always looks recent.

import { readFileSync } from "node:fs";
import type {
  App,
  BoardSession,
  Connection,
  Conversation,
  Decision,
  Organization,
  OrganizationRole,
  RunnerGroup,
  Site,
  StorageSpace,
  Ticket,
  WorkflowRun,
} from "../../web/src/cloud/api";

export interface Person {
  user_uuid: string;
  email: string;
  name: string;
  /** Organization uuids, the default one first. */
  organizations: string[];
  /** The person's role per organization uuid; "member" where none is named. */
  roles?: Record<string, OrganizationRole>;
}

interface InOrganization {
  organization_uuid: string;
}

export type StoredDecision = Omit<Decision, "addressed_to_you" | "status"> & InOrganization;
export type StoredSession = BoardSession & InOrganization;
export type StoredRun = Omit<WorkflowRun, "finished" | "result"> & InOrganization;
export type StoredConversation = Conversation & InOrganization;
export type StoredApp = App & InOrganization;
export type StoredSite = Site & InOrganization;
export type StoredTicket = Ticket & InOrganization;
export type StoredRunnerGroup = RunnerGroup & InOrganization;
export type StoredStorageSpace = StorageSpace & InOrganization;
export type StoredConnection = Connection & InOrganization;

export interface TakenDecision {
  decision: StoredDecision;
  choice: string;
  taken_at: string;
  taken_by: string;
}

export interface ApiToken {
  token_uuid: string;
  /** SHA-256 of the secret, hex; the secret itself is never kept. */
  hash: string;
  name: string;
  organization_uuid: string;
  /** The person who created it; a runner token acts as that person in its organization. */
  user_uuid: string;
  created_at: string;
  last_used_at: string | null;
  expires_at: string | null;
  runner_group_uuid: string | null;
}

/** A seeded token: its secret is nobody's, so it is listed but never accepted. */
export type SeededApiToken = Omit<ApiToken, "hash">;

/** A connection page opened by "reconnect", until the browser completes it. */
export interface ConnectionGrant {
  state: string;
  connection_uuid: string;
  organization_uuid: string;
  user_uuid: string;
  expires_at: number;
}

export interface Seed {
  access_token_ttl_seconds: number;
  organizations: Organization[];
  people: Person[];
  decisions: StoredDecision[];
  sessions: StoredSession[];
  runs: StoredRun[];
  conversations: StoredConversation[];
  apps: StoredApp[];
  sites: StoredSite[];
  tickets: StoredTicket[];
  runner_groups: StoredRunnerGroup[];
  storage_spaces: StoredStorageSpace[];
  api_tokens: SeededApiToken[];
  connections: StoredConnection[];
}

export interface Store extends Omit<Seed, "api_tokens"> {
  taken_decisions: TakenDecision[];
  api_tokens: ApiToken[];
  connection_grants: ConnectionGrant[];
}

const relativeTime = /^-(\d+)([smhd])$/;
const unitSeconds: Record<string, number> = { s: 1, m: 60, h: 3600, d: 86400 };

/** Turns every relative time ("-3h") of the seed into an ISO time before `now`. */
function resolveTimes(value: unknown, now: number): unknown {
  if (typeof value === "string") {
    const match = relativeTime.exec(value);
    if (!match) return value;
    return new Date(now - Number(match[1]) * unitSeconds[match[2]] * 1000).toISOString();
  }
  if (Array.isArray(value)) return value.map((item) => resolveTimes(item, now));
  if (typeof value === "object" && value !== null) {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, resolveTimes(item, now)]));
  }
  return value;
}

const lists = [
  "organizations",
  "people",
  "decisions",
  "sessions",
  "runs",
  "conversations",
  "apps",
  "sites",
  "tickets",
  "runner_groups",
  "storage_spaces",
  "api_tokens",
  "connections",
] as const;

export function parseSeed(text: string, now = Date.now()): Seed {
  const json = resolveTimes(JSON.parse(text), now) as Record<string, unknown>;
  if (typeof json !== "object" || json === null) throw new Error("the seed is not a JSON object");
  for (const name of lists) {
    if (!Array.isArray(json[name])) throw new Error(`the seed has no list "${name}"`);
  }
  const ttl = json.access_token_ttl_seconds ?? 300;
  if (typeof ttl !== "number" || !Number.isInteger(ttl) || ttl < 1) {
    throw new Error("the seed's access_token_ttl_seconds must be a whole number of seconds");
  }
  const seed = { ...json, access_token_ttl_seconds: ttl } as unknown as Seed;
  const known = new Set(seed.organizations.map((organization) => organization.uuid));
  for (const person of seed.people) {
    if (person.organizations.length === 0 || !person.organizations.every((uuid) => known.has(uuid))) {
      throw new Error(`the seed's person ${person.email} needs organizations that the seed lists`);
    }
  }
  return seed;
}

export function readSeed(file: string): Seed {
  let text: string;
  try {
    text = readFileSync(file, "utf8");
  } catch (error) {
    throw new Error(`cannot read the seed ${file}: ${(error as Error).message}`);
  }
  try {
    return parseSeed(text);
  } catch (error) {
    throw new Error(`${file}: ${(error as Error).message}`);
  }
}

export function createStore(seed: Seed): Store {
  const copy = structuredClone(seed);
  return {
    ...copy,
    taken_decisions: [],
    // An empty hash matches no secret: seeded tokens can be listed and revoked, not used.
    api_tokens: copy.api_tokens.map((token) => ({ ...token, hash: "" })),
    connection_grants: [],
  };
}

/** The person's role in the organization. */
export function roleOf(person: Person, organizationUuid: string): OrganizationRole {
  return person.roles?.[organizationUuid] ?? "member";
}

/** Ids are compared as the cloud does: without dashes and in any case. */
export function sameId(a: string, b: string): boolean {
  const fold = (id: string) => id.replaceAll("-", "").toLowerCase();
  return fold(a) === fold(b);
}
