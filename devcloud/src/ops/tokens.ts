// API tokens: bearer tokens bound to one organization, used by runners. Only a hash of the
// secret is kept, so the secret is shown once, in the answer that creates it.

import { createHash, randomBytes, randomUUID } from "node:crypto";
import type { ApiTokenSummary } from "../../../web/src/cloud/api";
import { ApiFailure } from "../http";
import type { ApiToken, Store } from "../store";
import { sameId } from "../store";
import { type Handlers, type OpContext, inOrganization, isManager, requireManager } from "./context";

export const apiTokenPrefix = "tqr_";
const defaultTtlSeconds = 30 * 24 * 3600;
const maxTtlSeconds = 365 * 24 * 3600;
const tokensWhat = "its API tokens";

function hashOf(secret: string): string {
  return createHash("sha256").update(secret).digest("hex");
}

/** The live token with this secret, if any. */
export function findApiToken(store: Store, secret: string, now: Date): ApiToken | undefined {
  if (!secret.startsWith(apiTokenPrefix)) return undefined;
  const hash = hashOf(secret);
  const found = store.api_tokens.find(
    (token) => token.hash === hash && (token.expires_at === null || Date.parse(token.expires_at) > now.getTime()),
  );
  if (found) found.last_used_at = now.toISOString();
  return found;
}

function ownsOrManages(token: ApiToken, context: OpContext): boolean {
  return token.user_uuid === context.person.user_uuid || isManager(context);
}

export const tokenOperations: Handlers<"identity.api-token.create" | "identity.api-token.revoke" | "identity.api-token.list"> = {
  // Every member may make a token for a computer of their own (runner setup does, for
  // whoever is signed in); binding one to a runner group is for owners and admins.
  "identity.api-token.create"(params, context) {
    const name = params.text("name");
    const ttl = params.integer("ttl_seconds", defaultTtlSeconds, 60, maxTtlSeconds);
    const group = params.optionalText("runner_group_uuid");
    if (group !== undefined) requireManager(context, tokensWhat);
    const runnerGroup =
      group === undefined
        ? undefined
        : inOrganization(context.store.runner_groups, context).find((candidate) => sameId(candidate.runner_group_uuid, group));
    if (group !== undefined && !runnerGroup) {
      throw new ApiFailure(404, "not_found", "There is no runner group with that id in this organization.");
    }
    const secret = apiTokenPrefix + randomBytes(32).toString("base64url");
    const now = context.now();
    const token: ApiToken = {
      token_uuid: randomUUID(),
      hash: hashOf(secret),
      name,
      organization_uuid: context.organization.uuid,
      user_uuid: context.person.user_uuid,
      created_at: now.toISOString(),
      last_used_at: null,
      expires_at: new Date(now.getTime() + ttl * 1000).toISOString(),
      runner_group_uuid: runnerGroup?.runner_group_uuid ?? null,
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

  // A member may revoke the tokens they made (disconnecting their computer does);
  // anyone else's are for owners and admins.
  "identity.api-token.revoke"(params, context) {
    const uuid = params.text("token_uuid");
    const tokens = context.store.api_tokens;
    const index = tokens.findIndex(
      (token) => token.organization_uuid === context.organization.uuid && sameId(token.token_uuid, uuid),
    );
    if (index !== -1 && !ownsOrManages(tokens[index], context)) requireManager(context, tokensWhat);
    if (index !== -1) tokens.splice(index, 1);
    return { token_uuid: uuid, revoked: true };
  },

  "identity.api-token.list"(_params, context) {
    const now = context.now().getTime();
    const tokens: ApiTokenSummary[] = inOrganization(context.store.api_tokens, context)
      .filter((token) => token.expires_at === null || Date.parse(token.expires_at) > now)
      .sort((a, b) => b.created_at.localeCompare(a.created_at))
      .map((token) => ({
        token_uuid: token.token_uuid,
        name: token.name,
        created_at: token.created_at,
        last_used_at: token.last_used_at,
        expires_at: token.expires_at,
        runner_group_uuid: token.runner_group_uuid,
        created_by: context.store.people.find((person) => person.user_uuid === token.user_uuid)?.name ?? "",
      }));
    return { tokens };
  },
};
