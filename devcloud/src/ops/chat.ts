// The chat apps of the organization, with the client key the program opens them with.

import { chatApps } from "../chat";
import type { Handlers } from "./context";

export const chatOperations: Handlers<"chat.app.list"> = {
  "chat.app.list"(_params, context) {
    const apps = chatApps
      .filter((app) => app.organization_uuid === context.organization.uuid)
      .map(({ id, name, description, client_key }) => ({ id, name, description, client_key }));
    return { apps };
  },
};
