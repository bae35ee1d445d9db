// The organization as its members see it: its name, the person's role and its members.

import type { OrganizationMember, OrganizationRole } from "../../../web/src/cloud/api";
import { roleOf } from "../store";
import type { Handlers } from "./context";

const roleRank: Record<OrganizationRole, number> = { owner: 0, admin: 1, member: 2 };

export const organizationOperations: Handlers<"identity.organization.get"> = {
  "identity.organization.get"(_params, context) {
    const organization = context.organization;
    const members: OrganizationMember[] = context.store.people
      .filter((person) => person.organizations.includes(organization.uuid))
      .map((person) => ({
        user_uuid: person.user_uuid,
        name: person.name,
        email: person.email,
        role: roleOf(person, organization.uuid),
      }))
      .sort((a, b) => roleRank[a.role] - roleRank[b.role] || a.name.localeCompare(b.name));
    return { organization, role: roleOf(context.person, organization.uuid), members };
  },
};
