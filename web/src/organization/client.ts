// What the Organization screen asks of the cloud.
import type { IdentityApiTokenCreateResult } from "../cloud/api";
import type { Cloud } from "../cloud/client";
import type { OrganizationData } from "./state";

export async function loadOrganization(cloud: Cloud): Promise<OrganizationData> {
  const [about, tokens, groups] = await Promise.all([
    cloud.op("identity.organization.get", {}),
    cloud.op("identity.api-token.list", {}),
    cloud.op("data.runner.list-groups", {}),
  ]);
  return { about, tokens: tokens.tokens, groups: groups.groups };
}

export function createToken(cloud: Cloud, name: string, runnerGroup: string | null): Promise<IdentityApiTokenCreateResult> {
  return cloud.op("identity.api-token.create", {
    name: name.trim(),
    ...(runnerGroup ? { runner_group_uuid: runnerGroup } : {}),
  });
}

export async function revokeToken(cloud: Cloud, tokenUuid: string): Promise<void> {
  await cloud.op("identity.api-token.revoke", { token_uuid: tokenUuid });
}
