// The tool service's side of the grants kept in local storage under `aitools.grants`
// (the pure functions over that array are shared with the AI tools page): `GrantStore`
// reads and writes the storage and tells its listeners (the computer-use settings)
// about changes.
import {
  grantsOf,
  grantsStorageKey,
  parseGrants,
  restoreGrant,
  revokeGrant,
  serializeGrants,
  type Grant,
} from "../aitools/grants";

import { browserStorage, type KeyValueStorage } from "../storage";

export { displayName, parseGrants, type Grant } from "../aitools/grants";

export function findGrant(grants: Grant[], key: string, userUuid: string): Grant | null {
  return grants.find((g) => g.key === key && g.userUuid === userUuid) ?? null;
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
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
}
