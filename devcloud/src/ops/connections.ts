// The outside services the organization's workflows are connected to. Reconnecting hands
// out the service's connection page (a stand-in served by the dev cloud, see
// connect_page.ts) with a one-time state; the page completes it.

import { randomBytes } from "node:crypto";
import { ApiFailure } from "../http";
import type { StoredConnection } from "../store";
import { sameId } from "../store";
import { type Handlers, type OpContext, inOrganization, requireManager, withoutOrganization } from "./context";

export const connectPath = "/connect/";
export const connectionGrantSeconds = 600;
const connectionsWhat = "its connections";

function connectionOf(context: OpContext, uuid: string): StoredConnection {
  const found = inOrganization(context.store.connections, context).find((candidate) => sameId(candidate.connection_uuid, uuid));
  if (!found) throw new ApiFailure(404, "not_found", "There is no connection with that id in this organization.");
  return found;
}

export const connectionOperations: Handlers<"connection.list" | "connection.reconnect" | "connection.disconnect"> = {
  "connection.list"(_params, context) {
    return { connections: inOrganization(context.store.connections, context).map(withoutOrganization) };
  },

  "connection.reconnect"(params, context) {
    requireManager(context, connectionsWhat);
    const connection = connectionOf(context, params.text("connection_uuid"));
    const now = context.now().getTime();
    const grants = context.store.connection_grants;
    // Only the newest page of a connection counts, and none outlives its ten minutes.
    const kept = grants.filter((grant) => grant.expires_at > now && grant.connection_uuid !== connection.connection_uuid);
    const state = randomBytes(24).toString("base64url");
    kept.push({
      state,
      connection_uuid: connection.connection_uuid,
      organization_uuid: connection.organization_uuid,
      user_uuid: context.person.user_uuid,
      expires_at: now + connectionGrantSeconds * 1000,
    });
    grants.splice(0, grants.length, ...kept);
    const url = `${context.baseUrl}${connectPath}${encodeURIComponent(connection.connection_uuid)}?state=${state}`;
    return { connection_uuid: connection.connection_uuid, url };
  },

  "connection.disconnect"(params, context) {
    requireManager(context, connectionsWhat);
    const connection = connectionOf(context, params.text("connection_uuid"));
    connection.status = "disconnected";
    const grants = context.store.connection_grants;
    grants.splice(0, grants.length, ...grants.filter((grant) => grant.connection_uuid !== connection.connection_uuid));
    return { connection: withoutOrganization(connection) };
  },
};
