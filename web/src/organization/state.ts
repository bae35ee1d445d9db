// The Organization screen's data and how it changes, without any I/O: who may change
// what, and the token list after a create or a revoke.
import type {
  ApiTokenSummary,
  IdentityApiTokenCreateResult,
  IdentityOrganizationGetResult,
  OrganizationRole,
  RunnerGroup,
} from "../cloud/api";

export interface OrganizationData {
  about: IdentityOrganizationGetResult;
  tokens: ApiTokenSummary[];
  groups: RunnerGroup[];
}

/** A token just created: its secret is shown this once, until the person dismisses it. */
export interface NewToken {
  token_uuid: string;
  name: string;
  secret: string;
}

export interface OrganizationView {
  data: OrganizationData;
  created: NewToken | null;
}

export const roleNames: Record<OrganizationRole, string> = { owner: "Owner", admin: "Admin", member: "Member" };

/** Owners and admins create and revoke tokens and manage connections; members see them. */
export function canManage(role: OrganizationRole | null | undefined): boolean {
  return role === "owner" || role === "admin";
}

export type OrganizationChange =
  | { kind: "created"; result: IdentityApiTokenCreateResult; at: string; by: string; runnerGroup: string | null }
  | { kind: "revoked"; tokenUuid: string }
  | { kind: "dismissed" };

export function organizationView(data: OrganizationData): OrganizationView {
  return { data, created: null };
}

export function applyChange(view: OrganizationView, change: OrganizationChange): OrganizationView {
  switch (change.kind) {
    case "created": {
      const { result } = change;
      const entry: ApiTokenSummary = {
        token_uuid: result.token_uuid,
        name: result.name,
        created_at: change.at,
        last_used_at: null,
        expires_at: result.expires_at,
        runner_group_uuid: change.runnerGroup,
        created_by: change.by,
      };
      const others = view.data.tokens.filter((token) => token.token_uuid !== result.token_uuid);
      return {
        data: { ...view.data, tokens: [entry, ...others] },
        created: { token_uuid: result.token_uuid, name: result.name, secret: result.token },
      };
    }
    case "revoked":
      return {
        data: { ...view.data, tokens: view.data.tokens.filter((token) => token.token_uuid !== change.tokenUuid) },
        created: view.created?.token_uuid === change.tokenUuid ? null : view.created,
      };
    case "dismissed":
      return { ...view, created: null };
  }
}

/** The name of a token's runner group, "—" for none, or the id of a group that is not listed. */
export function groupName(groups: RunnerGroup[], uuid: string | null): string {
  if (uuid === null) return "—";
  return groups.find((group) => group.runner_group_uuid === uuid)?.name ?? uuid;
}

/** A group's status in a few words, from its instances. */
export function groupStatus(group: RunnerGroup): string {
  const total = group.instances.length;
  if (total === 0) return "No runners";
  const online = group.instances.filter((instance) => instance.liveness === "online").length;
  if (online === total) return total === 1 ? "1 runner online" : `All ${total} runners online`;
  return `${online} of ${total} runners online`;
}

/** Why a new token's name is refused, or null when it can be created. */
export function tokenNameProblem(name: string): string | null {
  if (name.trim() === "") return "Give the token a name.";
  if (name.trim().length > 100) return "Keep the name under 100 characters.";
  return null;
}
