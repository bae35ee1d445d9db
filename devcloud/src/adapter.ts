// Storage of the identity provider's artifacts (sessions, codes, tokens, grants): one map
// in memory, so that a restart forgets every sign-in, and so that the test control can
// invalidate every access token at once.

import type { Adapter, AdapterPayload } from "oidc-provider";

interface Entry {
  payload: AdapterPayload;
  /** Milliseconds since the epoch, or Infinity. */
  expiresAt: number;
}

export class ArtifactStore {
  private readonly entries = new Map<string, Entry>();
  private readonly byGrant = new Map<string, Set<string>>();
  private readonly byUid = new Map<string, string>();
  private readonly byUserCode = new Map<string, string>();

  adapter(model: string): Adapter {
    const key = (id: string) => `${model}:${id}`;
    return {
      upsert: async (id, payload, expiresIn) => {
        const expiresAt = typeof expiresIn === "number" ? Date.now() + expiresIn * 1000 : Infinity;
        this.entries.set(key(id), { payload, expiresAt });
        if (payload.grantId) {
          const members = this.byGrant.get(payload.grantId) ?? new Set();
          members.add(key(id));
          this.byGrant.set(payload.grantId, members);
        }
        if (payload.uid) this.byUid.set(payload.uid, id);
        if (payload.userCode) this.byUserCode.set(payload.userCode, id);
      },
      find: async (id) => this.get(key(id)),
      findByUid: async (uid) => {
        const id = this.byUid.get(uid);
        return id === undefined ? undefined : this.get(key(id));
      },
      findByUserCode: async (userCode) => {
        const id = this.byUserCode.get(userCode);
        return id === undefined ? undefined : this.get(key(id));
      },
      consume: async (id) => {
        const entry = this.entries.get(key(id));
        if (entry) entry.payload.consumed = Math.floor(Date.now() / 1000);
      },
      destroy: async (id) => {
        this.entries.delete(key(id));
      },
      revokeByGrantId: async (grantId) => {
        for (const member of this.byGrant.get(grantId) ?? []) this.entries.delete(member);
        this.byGrant.delete(grantId);
      },
    };
  }

  private get(key: string): AdapterPayload | undefined {
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    if (entry.expiresAt <= Date.now()) {
      this.entries.delete(key);
      return undefined;
    }
    return entry.payload;
  }

  /** Forgets every access token issued so far; refresh tokens stay usable. */
  dropAccessTokens(): number {
    let dropped = 0;
    for (const key of this.entries.keys()) {
      if (key.startsWith("AccessToken:")) {
        this.entries.delete(key);
        dropped++;
      }
    }
    return dropped;
  }
}
