// API tokens: bearer tokens bound to one organization, used by runners. Only a hash of the
// secret is kept, so the secret is shown once, in the answer that creates it.

import { createHash, randomBytes, randomUUID } from "node:crypto";
import type { ApiToken, Store } from "../store";
import { sameId } from "../store";
import type { Handlers } from "./context";

export const apiTokenPrefix = "tqr_";
const defaultTtlSeconds = 30 * 24 * 3600;
const maxTtlSeconds = 365 * 24 * 3600;

function hashOf(secret: string): string {
  return createHash("sha256").update(secret).digest("hex");
}

/** The live token with this secret, if any. */
export function findApiToken(store: Store, secret: string, now: Date): ApiToken | undefined {
  if (!secret.startsWith(apiTokenPrefix)) return undefined;
  const hash = hashOf(secret);
  return store.api_tokens.find(
    (token) => token.hash === hash && (token.expires_at === null || Date.parse(token.expires_at) > now.getTime()),
  );
}

export const tokenOperations: Handlers<"identity.api-token.create" | "identity.api-token.revoke"> = {
  "identity.api-token.create"(params, context) {
    const name = params.text("name");
    const ttl = params.integer("ttl_seconds", defaultTtlSeconds, 60, maxTtlSeconds);
    const secret = apiTokenPrefix + randomBytes(32).toString("base64url");
    const token: ApiToken = {
      token_uuid: randomUUID(),
      hash: hashOf(secret),
      name,
      organization_uuid: context.organization.uuid,
      user_uuid: context.person.user_uuid,
      expires_at: new Date(context.now().getTime() + ttl * 1000).toISOString(),
    };
    context.store.api_tokens.push(token);
    return {
      token_uuid: token.token_uuid,
      token: secret,
      name,
      organization_uuid: token.organization_uuid,
      expires_at: token.expires_at,
    };
  },

  "identity.api-token.revoke"(params, context) {
    const uuid = params.text("token_uuid");
    const tokens = context.store.api_tokens;
    const index = tokens.findIndex(
      (token) => token.organization_uuid === context.organization.uuid && sameId(token.token_uuid, uuid),
    );
    if (index !== -1) tokens.splice(index, 1);
    return { token_uuid: uuid, revoked: true };
  },
};
