// whoami: the person, organization and grant the calling tool acts with.
import { organizationName, texts } from "../state";
import type { Tool } from "./tool";

export const whoami: Tool = async (_args, { me, grant, display, computerUse }) => {
  const computer = computerUse();
  return {
    user: { email: me.email, name: me.name },
    organization: {
      id: me.organization_uuid,
      name: organizationName(me.organizations ?? [], me.organization_uuid, grant.orgName),
    },
    client: display,
    allowed_at: grant.grantedAt,
    note: texts.whoamiNote,
    computer_use: { enabled: computer.enabled, allowed: computer.allowed },
  };
};
