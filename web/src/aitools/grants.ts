// The grants that let AI tools act through this program, as kept in local storage under
// `aitools.grants`: one JSON array, at most one grant per tool key and person. These are
// pure functions over that array; reading and writing the storage is the client's.
import { parseStored } from "../storage";

export interface Grant {
  key: string;
  client: string;
  program: string | null;
  userUuid: string;
  email: string | null;
  orgUuid: string;
  orgName: string | null;
  /** ISO time of the first allowance. */
  grantedAt: string;
  lastUsedAt?: string;
}

export const grantsStorageKey = "aitools.grants";

const isString = (value: unknown): value is string => typeof value === "string";

/** The stored grants; entries lacking the identifying members are dropped, unreadable text reads as none. */
export function parseGrants(text: string | null): Grant[] {
  const value = parseStored(text);
  if (!Array.isArray(value)) return [];
  return value.filter(
    (g): g is Grant =>
      typeof g === "object" && g !== null && isString(g.key) && isString(g.client) && isString(g.userUuid) && isString(g.orgUuid),
  );
}

export const serializeGrants = (grants: Grant[]) => JSON.stringify(grants);

const samePerson = (a: string, b: string) => a === b;

export function grantsOf(grants: Grant[], userUuid: string): Grant[] {
  return grants.filter((g) => samePerson(g.userUuid, userUuid));
}

/** Removes the grant of this key and person; `revoked` is what was removed, for an undo. */
export function revokeGrant(grants: Grant[], key: string, userUuid: string): { grants: Grant[]; revoked: Grant | null } {
  const revoked = grants.find((g) => g.key === key && samePerson(g.userUuid, userUuid)) ?? null;
  return { grants: revoked ? grants.filter((g) => g !== revoked) : grants, revoked };
}

/** Puts a revoked grant back exactly as it was, replacing any newer one of the same key and person. */
export function restoreGrant(grants: Grant[], grant: Grant): Grant[] {
  return [...grants.filter((g) => !(g.key === grant.key && samePerson(g.userUuid, grant.userUuid))), { ...grant }];
}

const displayNames = new Map([
  ["claude-code", "Claude Code"],
  ["claude-ai", "Claude Desktop"],
  ["claude desktop", "Claude Desktop"],
  ["cursor-vscode", "Cursor"],
  ["cursor", "Cursor"],
  ["codex-mcp-client", "Codex"],
  ["codex", "Codex"],
  ["visual studio code", "VS Code"],
  ["vscode", "VS Code"],
]);

/** The name a person knows the calling tool by. */
export function displayName(client: string): string {
  const name = client.trim();
  return displayNames.get(name.toLowerCase()) ?? (name || "An AI tool");
}

/** "As <email> in <organization> · allowed <time>[ · last used <time>]". */
export function grantLine(grant: Grant, formatTime: (iso: string) => string): string {
  let line = `As ${grant.email || "you"} in ${grant.orgName || "an organization"} · allowed ${formatTime(grant.grantedAt)}`;
  if (grant.lastUsedAt) line += ` · last used ${formatTime(grant.lastUsedAt)}`;
  return line;
}

export function revokedText(grant: Grant): string {
  return `${displayName(grant.client)} can no longer use Tessavel. Its next call asks again.`;
}

export const noGrantsText = "None yet. When a connected tool first calls Tessavel, this app asks you to allow it.";
