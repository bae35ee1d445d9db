// The cloud API: who a token is (`GET /api/auth/me`) and the named operations
// (`POST /api/ops/<operation>`), scoped to one organization per request.

import type { IncomingMessage, ServerResponse } from "node:http";
import type { AuthMe, Organization } from "../../web/src/cloud/api";
import type { Identity } from "./identity";
import { ApiFailure, pathOf, readBody, sendJson } from "./http";
import type { OpContext } from "./ops/context";
import { operations } from "./ops/index";
import { Params } from "./ops/params";
import { findApiToken } from "./ops/tokens";
import type { Person, Store } from "./store";
import { sameId } from "./store";

/** Who a request acts as, once its token and organization header are checked. */
interface Caller {
  person: Person;
  organization: Organization;
  organizations: Organization[];
  /** A person's sign-in, or a runner's API token. */
  via: "sign-in" | "api-token";
}

const opsPrefix = "/api/ops/";
const runnerHeartbeatPath = "/api/runner/heartbeat";
/** How long a new runner instance stays "registering" before it is online, by default. */
export const defaultRegistrationDelayMs = 3000;

export class CloudApi {
  /** Where this API is reached, once it listens. */
  baseUrl = "";
  /** How long a new runner instance stays "registering"; null keeps it there. */
  registrationDelayMs: number | null = defaultRegistrationDelayMs;

  constructor(
    private readonly store: Store,
    private readonly identity: Identity,
    private readonly clientId: string,
  ) {}

  /** Answers one request; failures become `{"code","message"}` answers. */
  async handle(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const path = pathOf(request);
    if (path === "/api/auth/me") {
      requireMethod(request, "GET");
      const caller = await this.caller(request);
      const me: AuthMe = {
        user_uuid: caller.person.user_uuid,
        email: caller.person.email,
        name: caller.person.name,
        organization_uuid: caller.organization.uuid,
        organizations: caller.organizations,
      };
      sendJson(response, 200, me);
      return;
    }
    if (path === runnerHeartbeatPath) {
      requireMethod(request, "POST");
      const caller = await this.caller(request);
      if (caller.via !== "api-token") {
        throw new ApiFailure(403, "forbidden", "Only a runner's API token reports a runner instance.");
      }
      sendJson(response, 200, this.heartbeat(new Params(parseParams(await readBody(request))), caller));
      return;
    }
    if (path.startsWith(opsPrefix)) {
      requireMethod(request, "POST");
      const caller = await this.caller(request);
      // A runner's token is handed to a program inside a VM; it may say who it is and
      // report its instance, and acts on nothing else of the person's.
      if (caller.via === "api-token") {
        throw new ApiFailure(403, "forbidden", "An API token can only check itself and report its runner, not call operations.");
      }
      const name = operationName(path.slice(opsPrefix.length));
      const handler = Object.hasOwn(operations, name) ? operations[name as keyof typeof operations] : undefined;
      if (!handler) throw new ApiFailure(404, "not_found", `There is no operation "${name}".`);
      const params = parseParams(await readBody(request));
      const scoped = params.organization_uuid;
      if (scoped !== undefined && (typeof scoped !== "string" || !sameId(scoped, caller.organization.uuid))) {
        throw new ApiFailure(403, "forbidden", "organization_uuid names another organization than X-Organization.");
      }
      const context: OpContext = {
        store: this.store,
        person: caller.person,
        organization: caller.organization,
        baseUrl: this.baseUrl,
        now: () => new Date(),
      };
      const result = await (handler as (p: Params, c: OpContext) => unknown)(new Params(params), context);
      sendJson(response, 200, result);
      return;
    }
    throw new ApiFailure(404, "not_found", `There is no API path ${path}.`);
  }

  private async caller(request: IncomingMessage): Promise<Caller> {
    const header = request.headers.authorization ?? "";
    const match = /^Bearer\s+(\S+)\s*$/i.exec(header);
    if (!match) throw new ApiFailure(401, "unauthorized", "Sign in first: the request carries no bearer token.");
    const token = match[1];
    const wanted = headerValue(request, "x-organization");

    const apiToken = findApiToken(this.store, token, new Date());
    if (apiToken) {
      const person = this.person(apiToken.user_uuid);
      const organization = this.organization(apiToken.organization_uuid);
      if (!person || !organization) throw unauthorized();
      if (wanted !== undefined && !sameId(wanted, organization.uuid)) {
        throw new ApiFailure(403, "forbidden", "This token is bound to another organization.");
      }
      return { person, organization, organizations: [organization], via: "api-token" };
    }

    const accessToken = await this.identity.verifyAccessToken(token);
    if (!accessToken || accessToken.clientId !== this.clientId || !accessToken.accountId) throw unauthorized();
    const person = this.person(accessToken.accountId);
    if (!person) throw unauthorized();
    const organizations = person.organizations
      .map((uuid) => this.organization(uuid))
      .filter((organization): organization is Organization => organization !== undefined);
    const organization =
      wanted === undefined ? organizations[0] : organizations.find((candidate) => sameId(candidate.uuid, wanted));
    if (!organization) throw new ApiFailure(403, "forbidden", "You are not a member of that organization.");
    return { person, organization, organizations, via: "sign-in" };
  }

  /**
   * A runner says it serves a group: the first report registers its instance, which the
   * cloud lists as "registering" and, after the registration delay, as "online".
   */
  private heartbeat(params: Params, caller: Caller): { runner_instance_uuid: string; liveness: string } {
    const groupUuid = params.text("runner_group_uuid");
    const instanceUuid = params.text("runner_instance_uuid");
    const freeSlots = params.integer("free_slots", 1, 0, 64);
    const group = this.store.runner_groups.find(
      (candidate) => candidate.organization_uuid === caller.organization.uuid && sameId(candidate.runner_group_uuid, groupUuid),
    );
    if (!group) throw new ApiFailure(404, "not_found", "There is no runner group with that id in this organization.");
    const now = new Date().toISOString();
    let instance = group.instances.find((candidate) => sameId(candidate.instance_uuid, instanceUuid));
    if (!instance) {
      const registered = { instance_uuid: instanceUuid, liveness: "registering", free_slots: freeSlots, last_seen_at: now };
      group.instances.push(registered);
      instance = registered;
      const delay = this.registrationDelayMs;
      if (delay !== null) {
        setTimeout(() => {
          if (registered.liveness === "registering") registered.liveness = "online";
        }, delay).unref();
      }
    }
    instance.free_slots = freeSlots;
    instance.last_seen_at = now;
    return { runner_instance_uuid: instance.instance_uuid, liveness: instance.liveness };
  }

  private person(uuid: string): Person | undefined {
    return this.store.people.find((person) => person.user_uuid === uuid);
  }

  private organization(uuid: string): Organization | undefined {
    const found = this.store.organizations.find((organization) => organization.uuid === uuid);
    return found && { uuid: found.uuid, name: found.name };
  }
}

function unauthorized(): ApiFailure {
  return new ApiFailure(401, "unauthorized", "The access token is unknown, revoked or expired.");
}

function requireMethod(request: IncomingMessage, method: string): void {
  if (request.method !== method) {
    throw new ApiFailure(405, "bad_request", `Use ${method} for this path, not ${request.method}.`);
  }
}

function headerValue(request: IncomingMessage, name: string): string | undefined {
  const value = request.headers[name];
  const text = Array.isArray(value) ? value[0] : value;
  return text === undefined || text.trim() === "" ? undefined : text.trim();
}

function operationName(encoded: string): string {
  try {
    return decodeURIComponent(encoded);
  } catch {
    throw new ApiFailure(404, "not_found", "There is no such operation.");
  }
}

function parseParams(body: string): Record<string, unknown> {
  if (body.trim() === "") return {};
  let json: unknown;
  try {
    json = JSON.parse(body);
  } catch {
    throw new ApiFailure(400, "bad_request", "The request body is not valid JSON.");
  }
  if (typeof json !== "object" || json === null || Array.isArray(json)) {
    throw new ApiFailure(400, "bad_request", "The request body must be a JSON object of parameters.");
  }
  return json as Record<string, unknown>;
}
