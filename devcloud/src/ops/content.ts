// What the organization holds: conversations, apps, hosted sites and tickets.

import { type Handlers, inOrganization, withoutOrganization } from "./context";
import { page } from "./params";

const priorityRank = { urgent: 0, high: 1, normal: 2, low: 3 } as const;

type ContentOperation =
  | "data.chat.conversations.list"
  | "identity.app.query"
  | "apphost.site.list"
  | "ticket.search";

export const contentOperations: Handlers<ContentOperation> = {
  "data.chat.conversations.list"(params, context) {
    const paging = params.paging();
    const user = params.optionalText("user_uuid");
    const conversations = inOrganization(context.store.conversations, context)
      .filter((conversation) => user === undefined || conversation.user_uuid === user)
      .sort((a, b) => b.updated_at.localeCompare(a.updated_at))
      .map(withoutOrganization);
    return { conversations: page(conversations, paging) };
  },

  "identity.app.query"(params, context) {
    const paging = params.paging();
    const query = params.optionalText("query")?.trim().toLowerCase() ?? "";
    const apps = inOrganization(context.store.apps, context)
      .filter((app) => app.name.toLowerCase().includes(query))
      .map(withoutOrganization);
    return { apps: page(apps, paging), total: apps.length };
  },

  "apphost.site.list"(params, context) {
    const paging = params.paging();
    const sites = inOrganization(context.store.sites, context).map(withoutOrganization);
    return { sites: page(sites, paging), total: sites.length };
  },

  "ticket.search"(params, context) {
    const limit = params.integer("limit", 20, 1, 200);
    const words = (params.optionalText("q") ?? "").toLowerCase().split(/\s+/).filter(Boolean);
    const sort = params.oneOf("sort", ["last_seen_at", "priority"] as const) ?? "last_seen_at";
    const tickets = inOrganization(context.store.tickets, context)
      .filter((ticket) => {
        const text = `${ticket.id} ${ticket.title} ${ticket.repository}`.toLowerCase();
        return words.every((word) => text.includes(word));
      })
      .sort((a, b) =>
        sort === "priority"
          ? priorityRank[a.priority] - priorityRank[b.priority] || b.last_seen_at.localeCompare(a.last_seen_at)
          : b.last_seen_at.localeCompare(a.last_seen_at),
      )
      .map(withoutOrganization);
    return { tickets: tickets.slice(0, limit) };
  },
};
