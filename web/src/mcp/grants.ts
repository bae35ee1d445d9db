// The grants that let AI tools act through this program, as kept in local storage under
// `aitools.grants`: one JSON array, at most one grant per tool key and person. The pure
// functions over that array serve the tool service and the AI tools page alike;
// `GrantStore` reads and writes the storage for the tool service and tells its listeners
// (the computer-use settings) about changes.
import { browserStorage, parseStored, type KeyValueStorage } from "../storage";
import { Listeners } from "../store";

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

export function findGrant(grants: Grant[], key: string, userUuid: string): Grant | null {
  return grants.find((g) => g.key === key && g.userUuid === userUuid) ?? null;
}

export class GrantStore {
  private listeners = new Listeners();

  constructor(
    private readonly storage: KeyValueStorage = browserStorage(),
    private readonly now: () => Date = () => new Date(),
  ) {}

  private read(): Grant[] {
    try {
      return parseGrants(this.storage.getItem(grantsStorageKey));
    } catch {
      return [];
    }
  }

  private write(grants: Grant[], notify: boolean): void {
    try {
      this.storage.setItem(grantsStorageKey, serializeGrants(grants));
    } catch (error) {
      console.error("could not keep the AI tool grants", error);
    }
    if (notify) this.listeners.notify();
  }

  list(userUuid: string): Grant[] {
    return grantsOf(this.read(), userUuid);
  }

  find(key: string, userUuid: string): Grant | null {
    return findGrant(this.read(), key, userUuid);
  }

  allow(grant: Omit<Grant, "grantedAt"> & { grantedAt?: string }): Grant {
    const stored: Grant = { ...grant, grantedAt: grant.grantedAt ?? this.now().toISOString() };
    // Restoring replaces the grant of the same key and person, as allowing again must.
    this.write(restoreGrant(this.read(), stored), true);
    return stored;
  }

  revoke(key: string, userUuid: string): Grant | null {
    const { grants, revoked } = revokeGrant(this.read(), key, userUuid);
    if (revoked) this.write(grants, true);
    return revoked;
  }

  restore(grant: Grant): void {
    this.write(restoreGrant(this.read(), grant), true);
  }

  /** Notes the grant's latest use; listeners are not told, since nothing they show depends on it. */
  touch(key: string, userUuid: string): void {
    const grants = this.read();
    const grant = findGrant(grants, key, userUuid);
    if (!grant) return;
    grant.lastUsedAt = this.now().toISOString();
    this.write(grants, false);
  }

  subscribe(listener: () => void): () => void {
    return this.listeners.add(listener);
  }
}
