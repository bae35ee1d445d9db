// The stand-in for an outside service's connection page, which "reconnect" sends the
// person's browser to: it shows what is being connected and, once the person authorizes
// it, marks the connection as working. No script, every value escaped.

import type { IncomingMessage, ServerResponse } from "node:http";
import { escapeHtml, page } from "./html";
import { pathOf, readBody, sendHtml } from "./http";
import { connectPath } from "./ops/connections";
import type { ConnectionGrant, Store } from "./store";

const kindNames: Record<string, string> = {
  source_control: "source control",
  tickets: "ticket system",
  chat: "chat workspace",
  storage: "cloud storage",
};

function refuse(response: ServerResponse, status: number, message: string): void {
  sendHtml(response, status, page("Connection", `<h1>This link cannot be used</h1>\n<p class="note">${escapeHtml(message)}</p>`));
}

/** The live grant named by the request, taken from the store once `consume` is set. */
function grantFor(store: Store, uuid: string, state: string | null, consume: boolean): ConnectionGrant | undefined {
  const now = Date.now();
  const index = store.connection_grants.findIndex(
    (grant) => grant.state === state && grant.connection_uuid === uuid && grant.expires_at > now,
  );
  if (index === -1) return undefined;
  const grant = store.connection_grants[index];
  if (consume) store.connection_grants.splice(index, 1);
  return grant;
}

export async function handleConnectPage(store: Store, request: IncomingMessage, response: ServerResponse): Promise<void> {
  let uuid: string;
  try {
    uuid = decodeURIComponent(pathOf(request).slice(connectPath.length));
  } catch {
    return refuse(response, 404, "There is no such connection.");
  }
  const post = request.method === "POST";
  if (!post && request.method !== "GET") return refuse(response, 405, "Open this page in a browser.");
  const state = post
    ? new URLSearchParams(await readBody(request)).get("state")
    : new URL(request.url ?? "/", "http://127.0.0.1").searchParams.get("state");
  const grant = grantFor(store, uuid, state, post);
  const connection = grant && store.connections.find((candidate) => candidate.connection_uuid === grant.connection_uuid);
  if (!grant || !connection) {
    return refuse(response, 400, "The link has expired or was already used. Start again from Connections in Tessavel Quorvan.");
  }
  const person = store.people.find((candidate) => candidate.user_uuid === grant.user_uuid);
  const organization = store.organizations.find((candidate) => candidate.uuid === grant.organization_uuid);
  const service = `${escapeHtml(connection.name)} (${escapeHtml(kindNames[connection.kind] ?? connection.kind)})`;

  if (post) {
    connection.status = "connected";
    connection.last_success_at = new Date().toISOString();
    sendHtml(
      response,
      200,
      page("Connected", `<h1>${service} is connected</h1>\n<p class="note">You can return to Tessavel Quorvan.</p>`),
    );
    return;
  }
  sendHtml(
    response,
    200,
    page(
      `Connect ${connection.name}`,
      `<h1>Connect ${service}</h1>
<p>${escapeHtml(organization?.name ?? "")} asks to use the account <strong>${escapeHtml(connection.account)}</strong>.</p>
<form method="post" action="${escapeHtml(connectPath + encodeURIComponent(uuid))}">
<input type="hidden" name="state" value="${escapeHtml(state ?? "")}">
<input type="hidden" name="person" value="${escapeHtml(person?.user_uuid ?? "")}">
<button type="submit">Authorize as ${escapeHtml(person?.name ?? "you")}</button>
</form>`,
    ),
  );
}
