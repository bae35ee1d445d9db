// The grants that let AI tools act through this program, kept in local storage under
// `aitools.grants` as one JSON array with at most one grant per tool key and person.
// The pure functions work on that array; `GrantStore` reads and writes the storage and
// tells its listeners (the AI tools page, the computer-use settings) about changes.

export interface Grant {
  key: string;
  /** The client name as the tool sent it. */
  client: string;
  program: string | null;
  userUuid: string;
  email: string | null;
  orgUuid: string;
  orgName: string | null;
  /** ISO time of the allowance. */
  grantedAt: string;
  lastUsedAt?: string;
}

export const grantsStorageKey = "aitools.grants";

const isString = (value: unknown): value is string => typeof value === "string";
const optionalString = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** The stored grants; entries lacking the identifying members are dropped, unreadable text reads as none. */
export function parseGrants(text: string | null): Grant[] {
  if (!text) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const grants: Grant[] = [];
  for (const entry of value) {
    if (typeof entry !== "object" || entry === null) continue;
    const g = entry as Record<string, unknown>;
    if (!isString(g.key) || !isString(g.client) || !isString(g.userUuid) || !isString(g.orgUuid)) continue;
    const grant: Grant = {
      key: g.key,
      client: g.client,
      program: optionalString(g.program),
      userUuid: g.userUuid,
      email: optionalString(g.email),
      orgUuid: g.orgUuid,
      orgName: optionalString(g.orgName),
      grantedAt: isString(g.grantedAt) ? g.grantedAt : new Date(0).toISOString(),
    };
    if (isString(g.lastUsedAt)) grant.lastUsedAt = g.lastUsedAt;
    grants.push(grant);
  }
  return grants;
}

export const serializeGrants = (grants: Grant[]): string => JSON.stringify(grants);

const sameGrant = (g: Grant, key: string, userUuid: string) => g.key === key && g.userUuid === userUuid;

export function grantsOf(grants: Grant[], userUuid: string): Grant[] {
  return grants.filter((g) => g.userUuid === userUuid);
}

export function findGrant(grants: Grant[], key: string, userUuid: string): Grant | null {
  return grants.find((g) => sameGrant(g, key, userUuid)) ?? null;
}

/** Adds the grant, replacing the one of the same key and person. */
export function allowGrant(grants: Grant[], grant: Grant): Grant[] {
  return [...grants.filter((g) => !sameGrant(g, grant.key, grant.userUuid)), { ...grant }];
}

/** Removes the grant of this key and person; `revoked` is what was removed, for an undo. */
export function revokeGrant(grants: Grant[], key: string, userUuid: string): { grants: Grant[]; revoked: Grant | null } {
  const revoked = findGrant(grants, key, userUuid);
  return { grants: revoked ? grants.filter((g) => g !== revoked) : grants, revoked };
}

/** Puts a revoked grant back exactly as it was. */
export const restoreGrant = allowGrant;

const displayNames: Record<string, string> = {
  "claude-code": "Claude Code",
  "claude-ai": "Claude Desktop",
  "claude desktop": "Claude Desktop",
  "cursor-vscode": "Cursor",
  cursor: "Cursor",
  "codex-mcp-client": "Codex",
  codex: "Codex",
  "visual studio code": "VS Code",
  vscode: "VS Code",
};

/** The name a person knows the calling tool by. */
export function displayName(client: string): string {
  const name = client.trim();
  return displayNames[name.toLowerCase()] ?? (name || "An AI tool");
}

/** The part of local storage the stores use; tests pass a plain map. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function browserStorage(): KeyValueStorage {
  try {
    if (typeof localStorage !== "undefined") return localStorage;
  } catch {
    // A page without storage access falls through to memory.
  }
  return memoryStorage();
}

export function memoryStorage(): KeyValueStorage {
  const values = new Map<string, string>();
  return {
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
  };
}

export class GrantStore {
  private listeners = new Set<() => void>();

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
    if (notify) for (const listener of [...this.listeners]) listener();
  }

  list(userUuid: string): Grant[] {
    return grantsOf(this.read(), userUuid);
  }

  find(key: string, userUuid: string): Grant | null {
    return findGrant(this.read(), key, userUuid);
  }

  allow(grant: Omit<Grant, "grantedAt"> & { grantedAt?: string }): Grant {
    const stored: Grant = { ...grant, grantedAt: grant.grantedAt ?? this.now().toISOString() };
    this.write(allowGrant(this.read(), stored), true);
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
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
}
