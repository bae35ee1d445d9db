// search: decisions, sessions, conversations, apps and tickets that match a query.
import { searchCandidates, searchResults, texts, ToolFailure } from "../state";
import { apps } from "./apps";
import { board, type Tool } from "./tool";

export const search: Tool = async (args, { api, grant, userUuid }) => {
  const query = Array.from(typeof args.query === "string" ? args.query.trim() : "")
    .slice(0, 200)
    .join("");
  if (query === "") throw new ToolFailure(texts.queryRequired);
  const none = <T>(promise: Promise<T>, empty: T) => promise.catch(() => empty);
  const [found, conversations, appList, tickets] = await Promise.all([
    none(board(api, ["pipelines", "sessions"]), {}),
    none(api.op("data.chat.conversations.list", { organization_uuid: grant.orgUuid, user_uuid: userUuid, limit: 50 }), {
      conversations: [],
    }),
    none(apps(api, false), []),
    Array.from(query).length >= 3
      ? none(api.op("ticket.search", { organization_uuid: grant.orgUuid, q: query, limit: 8, sort: "last_seen_at" }), {
          tickets: [],
        })
      : Promise.resolve({ tickets: [] }),
  ]);
  const candidates = searchCandidates({
    decisions: found.pipelines ?? [],
    sessions: found.sessions ?? [],
    conversations: conversations.conversations ?? [],
    apps: appList,
  });
  return { query, results: searchResults(query, candidates, tickets.tickets ?? [], args.limit) };
};
