// The workflow API as the desktop program's chat opening reads it: the chat bootstrap
// document and branding per client key, the app's "open" workflow (start, poll, reveal)
// that makes a session key per open and makes it a member of the app's channels on the
// relay, and a chat site's /config.json.

import { randomBytes, randomUUID } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import { bytesToHex } from "nostr-tools/utils";
import { getPublicKey } from "nostr-tools/pure";
import { type ChatApp, chatAppByKey, chatApps, relayPubkey } from "./chat";
import { ApiFailure, pathOf, readBody, sendJson } from "./http";
import type { Identity } from "./identity";
import type { ChatRelay } from "./relay";
import type { Person, Store } from "./store";

class UnknownClient extends Error {}

const openPrefix = "chat.open:";

interface Workflow {
  id: string;
  type: string;
  person: string;
  app: ChatApp;
  /** Hex of the session's private key; handed out only to the person who started it. */
  secret: string;
  pubkey: string;
  finished: boolean;
  data: Record<string, unknown>;
}

export interface WorkflowAnswer {
  workflow_id: string;
  workflow_type: string;
  is_terminal: boolean;
  terminal_status: string | null;
  state_data: unknown;
}

export class WorkflowApi {
  private readonly workflows = new Map<string, Workflow>();

  constructor(
    private readonly store: Store,
    private readonly identity: Identity,
    private readonly clientId: string,
    private readonly relay: ChatRelay,
  ) {}

  async handle(request: IncomingMessage, response: ServerResponse): Promise<void> {
    try {
      await this.route(request, response);
    } catch (error) {
      // The chat's own code, which the program shows in its error text.
      if (!(error instanceof UnknownClient)) throw error;
      sendJson(response, 404, { code: "unknown_client", message: "No chat app has that client key." });
    }
  }

  private async route(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const path = pathOf(request);
    const query = new URL(request.url ?? "/", "http://localhost").searchParams;
    if (request.method === "GET" && path === "/api/auth/end-user/chat") {
      const app = this.app(query.get("client_key"));
      sendJson(response, 200, {
        enabled: app.enabled,
        app_name: app.name,
        entrypoints: app.enabled ? { open: openPrefix + app.client_key } : {},
        branding: { display_name: app.name, logo_url: null },
        relay_url: this.relay.url,
      });
      return;
    }
    if (request.method === "GET" && path === "/api/auth/end-user/branding") {
      const app = this.app(query.get("client_key"));
      sendJson(response, 200, { display_name: app.name, logo_url: null });
      return;
    }
    if (request.method === "GET" && path === "/config.json") {
      const app = chatApps.find((candidate) => candidate.enabled) as ChatApp;
      sendJson(response, 200, { client_key: app.client_key, app_name: app.name, identity_app_uuid: app.id });
      return;
    }
    if (request.method === "POST" && path === "/api/workflows/start") {
      const person = await this.person(request);
      sendJson(response, 200, this.start(person, await readBody(request)));
      return;
    }
    const match = /^\/api\/workflows\/([^/]+)(\/reveal)?$/.exec(path);
    if (match) {
      const person = await this.person(request);
      const workflow = this.workflows.get(decodeURIComponent(match[1]));
      if (!workflow || workflow.person !== person.user_uuid) {
        throw new ApiFailure(404, "not_found", "There is no such workflow.");
      }
      if (match[2] && request.method === "POST") {
        if (!workflow.finished) throw new ApiFailure(409, "conflict", "The workflow has not finished yet.");
        sendJson(response, 200, { revealed: { "issue_session.temporary_view_token": workflow.secret } });
        return;
      }
      if (!match[2] && request.method === "GET") {
        this.finish(workflow);
        sendJson(response, 200, this.answer(workflow));
        return;
      }
    }
    throw new ApiFailure(404, "not_found", `There is no workflow API path ${request.method} ${path}.`);
  }

  private app(clientKey: string | null): ChatApp {
    const app = clientKey ? chatAppByKey(clientKey) : undefined;
    if (!app) throw new UnknownClient();
    return app;
  }

  private async person(request: IncomingMessage): Promise<Person> {
    const match = /^Bearer\s+(\S+)\s*$/i.exec(request.headers.authorization ?? "");
    const token = match ? await this.identity.verifyAccessToken(match[1]) : undefined;
    const person = token && token.clientId === this.clientId ? this.store.people.find((p) => p.user_uuid === token.accountId) : undefined;
    if (!person) throw new ApiFailure(401, "unauthorized", "The access token is unknown, revoked or expired.");
    return person;
  }

  private start(person: Person, body: string): WorkflowAnswer {
    let json: Record<string, unknown>;
    try {
      json = JSON.parse(body) as Record<string, unknown>;
    } catch {
      throw new ApiFailure(400, "bad_request", "The request body is not valid JSON.");
    }
    const type = typeof json?.workflow_type === "string" ? json.workflow_type : "";
    const app = type.startsWith(openPrefix) ? chatAppByKey(type.slice(openPrefix.length)) : undefined;
    if (!app || !app.enabled) throw new ApiFailure(404, "not_found", `There is no workflow type "${type}".`);
    if (!person.organizations.includes(app.organization_uuid)) {
      throw new ApiFailure(403, "forbidden", "You are not a member of this chat app's organization.");
    }
    const secretBytes = randomBytes(32);
    const secret = bytesToHex(secretBytes);
    const pubkey = getPublicKey(secretBytes);
    const initial = (json.initial_data ?? {}) as Record<string, unknown>;
    const workflow: Workflow = {
      id: randomUUID(),
      type,
      person: person.user_uuid,
      app,
      secret,
      pubkey,
      finished: false,
      data: { display_name: typeof initial.display_name === "string" ? initial.display_name : person.name },
    };
    this.workflows.set(workflow.id, workflow);
    if (app.credential_path !== "poll") this.finish(workflow);
    return this.answer(workflow);
  }

  /** The session exists once the workflow finishes: its key joins the app's channels. */
  private finish(workflow: Workflow): void {
    if (workflow.finished) return;
    workflow.finished = true;
    for (const channel of workflow.app.channels) this.relay.addMember(channel, workflow.pubkey);
  }

  private answer(workflow: Workflow): WorkflowAnswer {
    if (!workflow.finished) {
      return { workflow_id: workflow.id, workflow_type: workflow.type, is_terminal: false, terminal_status: null, state_data: workflow.data };
    }
    const token = workflow.app.credential_path === "reveal" ? `[VAULT:session/${workflow.id}]` : workflow.secret;
    return {
      workflow_id: workflow.id,
      workflow_type: workflow.type,
      is_terminal: true,
      terminal_status: "success",
      state_data: {
        ...workflow.data,
        public_key: workflow.pubkey,
        relay_url: this.relay.url,
        relay_public_key: relayPubkey,
        channels: workflow.app.channels,
        issue_session: { temporary_view_token: token },
      },
    };
  }
}
