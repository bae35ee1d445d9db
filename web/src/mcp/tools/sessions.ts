// The person's coding sessions: their coding conversations and the board's sessions.
import { codingSessions } from "../state";
import { board, type Tool } from "./tool";

export const listCodingSessions: Tool = async (args, { api, grant, userUuid }) => {
  const [conversations, sessions] = await Promise.all([
    api.op("data.chat.conversations.list", { organization_uuid: grant.orgUuid, user_uuid: userUuid, limit: 50 }),
    board(api, ["sessions"]).then((b) => b.sessions ?? [], () => []),
  ]);
  return codingSessions(conversations.conversations ?? [], sessions, args.limit);
};
