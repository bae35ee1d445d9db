// Starts the dev cloud's three loopback servers (cloud API, workflow API, identity
// provider) in this process, and stops them again.

import { type IncomingMessage, type Server, type ServerResponse, createServer } from "node:http";
import { createServer as createSecureServer } from "node:https";
import type { AddressInfo } from "node:net";
import { ArtifactStore } from "./adapter";
import { CloudApi } from "./cloud_api";
import { handleConnectPage } from "./connect_page";
import type { Deployment } from "./config";
import { isSecure, portOf } from "./config";
import { ApiFailure, pathOf, readBody, sendError, sendJson } from "./http";
import { Identity, desktopRedirectUris } from "./identity";
import { connectPath } from "./ops/connections";
import { ChatRelay } from "./relay";
import { type ServerCredentials, makeServerCredentials } from "./tls";
import { WorkflowApi } from "./workflow_api";
import type { Seed, Store } from "./store";
import { createStore } from "./store";

export interface DevCloudOptions {
  deployment: Deployment;
  seed: Seed;
  /** Overrides the seed's lifetime of access tokens. */
  accessTokenTtlSeconds?: number | null;
  /** Serves /__test/* on the cloud API port. */
  testControl?: boolean;
  /** Listen on any free ports instead of the deployment's (tests). */
  anyPorts?: boolean;
  /** The chat relay's port; the identity provider's port + 2 by default. */
  relayPort?: number | null;
  /** Where request log lines go; standard output by default. */
  log?: (line: string) => void;
  /**
   * With https origins: the authority that signs the servers' certificate (its key beside
   * it as <name>-key.pem); a throwaway one when not given.
   */
  tlsAuthority?: string | null;
  /**
   * Added to every port listened on, while the origins the servers name (the issuer, the
   * relay URL) stay the deployment's: for a proxy on the deployment's ports in front.
   */
  portOffset?: number;
}

export interface RecordedRequest {
  service: Service;
  method: string;
  path: string;
  status: number;
  /** For identity requests: authorize, token, revoke, sign-in, logout, ... */
  endpoint?: string;
  /** For token requests: the grant type asked for. */
  grant_type?: string;
}

export interface DevCloud {
  cloudApiBaseUrl: string;
  workflowApiBaseUrl: string;
  identityBaseUrl: string;
  /** ws://127.0.0.1:<port>, or wss:// with TLS */
  relayUrl: string;
  /** With TLS, the authority that signed the servers' certificate. */
  tlsAuthorityFile: string | null;
  /** TLS handshakes completed by all servers together, the relay's among them. */
  tlsHandshakes(): number;
  relay: ChatRelay;
  store: Store;
  artifacts: ArtifactStore;
  identity: Identity;
  close(): Promise<void>;
}

type Service = "api" | "workflow" | "identity";

/** Answers the test control queued for the cloud API or the token endpoint, as an overloaded service would. */
interface Refusal {
  status: 429 | 503;
  retryAfterSeconds: number;
  /** How many more requests are refused. */
  times: number;
}

type Refusals = Record<"api" | "token", Refusal | null>;
type Handler = (request: IncomingMessage, response: ServerResponse) => Promise<void> | void;

const recordLimit = 2000;
const serviceNames: Record<Service, string> = { api: "cloud API", workflow: "workflow API", identity: "identity provider" };

export async function startDevCloud(options: DevCloudOptions): Promise<DevCloud> {
  const log = options.log ?? ((line: string) => process.stdout.write(line + "\n"));
  const store = createStore(options.seed);
  const artifacts = new ArtifactStore();
  const record: RecordedRequest[] = [];
  const servers: Server[] = [];
  const secure = isSecure(options.deployment.cloudApiBaseUrl);
  const credentials: ServerCredentials | null = secure ? makeServerCredentials(options.tlsAuthority ?? null) : null;
  const offset = options.portOffset ?? 0;
  let handshakes = 0;
  const countHandshakes = (server: Server) => server.on("secureConnection", () => handshakes++);
  const relay = new ChatRelay(Date.now(), credentials, countHandshakes);
  const refusals: Refusals = { api: null, token: null };
  const tokenDelay: TokenDelay = { ms: 0, waiting: 0 };
  let identity: Identity | undefined;

  const serve = async (service: Service, origin: string, handler: Handler): Promise<string> => {
    const listener = (request: IncomingMessage, response: ServerResponse) => {
      const started = performance.now();
      response.on("close", () => {
        const status = response.headersSent ? response.statusCode : 0;
        log(`${service} ${request.method} ${pathOf(request)} ${status} ${Math.round(performance.now() - started)}ms`);
        if (options.testControl && !pathOf(request).startsWith("/__test/")) {
          const note = service === "identity" ? identity?.note(request) : undefined;
          record.push({ service, method: request.method ?? "", path: pathOf(request), status, ...note });
          if (record.length > recordLimit) record.splice(0, record.length - recordLimit);
        }
      });
      const refused = options.testControl ? refusalFor(refusals, service, pathOf(request)) : null;
      if (refused) refuse(response, service, refused);
      else if (options.testControl && service === "identity" && pathOf(request) === "/oauth2/token" && tokenDelay.ms > 0) {
        // The request is read and answered after the delay, as a slow service would.
        tokenDelay.waiting += 1;
        setTimeout(() => {
          tokenDelay.waiting -= 1;
          guarded(handler)(request, response);
        }, tokenDelay.ms);
      } else guarded(handler)(request, response);
    };
    const server: Server = credentials ? createSecureServer({ cert: credentials.cert, key: credentials.key }, listener) : createServer(listener);
    if (credentials) countHandshakes(server);
    // An idle connection is kept a minute, as load balancers commonly keep them (Node's
    // own default of five seconds would close what any client rightly keeps).
    server.keepAliveTimeout = 60_000;
    servers.push(server);
    const port = options.anyPorts ? 0 : portOf(origin) + offset;
    await new Promise<void>((resolve, reject) => {
      server.once("error", (error: NodeJS.ErrnoException) =>
        reject(
          error.code === "EADDRINUSE"
            ? new Error(`port ${port} of the ${serviceNames[service]} is in use on 127.0.0.1`)
            : error,
        ),
      );
      server.listen(port, "127.0.0.1", () => {
        server.removeAllListeners("error");
        resolve();
      });
    });
    const named = offset > 0 ? portOf(origin) : (server.address() as AddressInfo).port;
    return `${secure ? "https" : "http"}://127.0.0.1:${named}`;
  };

  try {
    const { deployment } = options;
    // The provider's issuer is its own origin, known only once its port is bound.
    let handleIdentity: Handler = (_request, response) => sendError(response, 503, "internal", "Starting.");
    const identityBaseUrl = await serve("identity", deployment.identityBaseUrl, (q, s) => handleIdentity(q, s));
    identity = new Identity({
      issuer: identityBaseUrl,
      clientId: deployment.identityClientId,
      logoutUri: deployment.identityLogoutUri,
      redirectUris: desktopRedirectUris,
      accessTokenTtlSeconds: options.accessTokenTtlSeconds ?? options.seed.access_token_ttl_seconds,
      people: store.people,
      artifacts,
    });
    const provider = identity;
    handleIdentity = (request, response) => provider.handle(request, response);

    const api = new CloudApi(store, identity, deployment.identityClientId);
    const controlled: Controlled = { record, artifacts, relay, refusals, tokenDelay, identity, api, handshakes: () => handshakes };
    const cloudApiBaseUrl = await serve("api", deployment.cloudApiBaseUrl, async (request, response) => {
      const path = pathOf(request);
      if (options.testControl && path.startsWith("/__test/")) {
        await testControl(request, response, path, controlled);
        return;
      }
      if (path.startsWith(connectPath)) {
        await handleConnectPage(store, request, response);
        return;
      }
      await api.handle(request, response);
    });
    api.baseUrl = cloudApiBaseUrl;
    const workflowApi = new WorkflowApi(store, identity, deployment.identityClientId, relay);
    const workflowApiBaseUrl = await serve("workflow", deployment.workflowApiBaseUrl, (request, response) =>
      workflowApi.handle(request, response),
    );
    const relayPort = options.relayPort ?? portOf(deployment.identityBaseUrl) + 2;
    if (offset > 0 && !options.anyPorts) relay.namedPort = relayPort;
    await relay.start(options.anyPorts ? 0 : relayPort + offset);

    return {
      cloudApiBaseUrl,
      workflowApiBaseUrl,
      identityBaseUrl,
      relayUrl: relay.url,
      tlsAuthorityFile: credentials?.authorityFile ?? null,
      tlsHandshakes: () => handshakes,
      relay,
      store,
      artifacts,
      identity,
      close: async () => {
        await relay.stop();
        await closeAll(servers);
        credentials?.dispose();
      },
    };
  } catch (error) {
    await relay.stop();
    await closeAll(servers);
    credentials?.dispose();
    throw error;
  }
}

/** One error handler for every request: a failure is answered, never thrown further. */
function guarded(handler: Handler): Handler {
  return async (request, response) => {
    try {
      await handler(request, response);
    } catch (error) {
      if (response.headersSent) {
        response.destroy();
        return;
      }
      if (error instanceof ApiFailure) {
        sendError(response, error.status, error.code, error.message);
      } else {
        console.error(`devcloud: ${request.method} ${pathOf(request)} failed:`, error);
        sendError(response, 500, "internal", "The dev cloud failed to answer this request.");
      }
    }
  };
}

/** The request this refusal applies to, counted down; null when it is answered as usual. */
function refusalFor(refusals: Refusals, service: Service, path: string): Refusal | null {
  const key = service === "api" && !path.startsWith("/__test/") ? "api" : service === "identity" && path === "/oauth2/token" ? "token" : null;
  const refusal = key === null ? null : refusals[key];
  if (key === null || !refusal) return null;
  if (--refusal.times <= 0) refusals[key] = null;
  return refusal;
}

function refuse(response: ServerResponse, service: Service, refusal: Refusal): void {
  // When to try again is said by Retry-After alone, as real services do.
  const what = service === "identity" ? "The sign-in service" : "The cloud API";
  const message = `${what} ${refusal.status === 429 ? "is getting too many requests" : "is unavailable for now"}.`;
  const body =
    service === "identity"
      ? { error: "temporarily_unavailable", error_description: message }
      : { code: refusal.status === 429 ? "rate_limited" : "unavailable", message };
  const text = JSON.stringify(body);
  response.writeHead(refusal.status, {
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
    "Retry-After": String(refusal.retryAfterSeconds),
  });
  response.end(text);
}

/** How long token requests wait before they are handled, and how many wait now. */
interface TokenDelay {
  ms: number;
  waiting: number;
}

/** What the test control can see and change. */
interface Controlled {
  record: RecordedRequest[];
  artifacts: ArtifactStore;
  relay: ChatRelay;
  refusals: Refusals;
  tokenDelay: TokenDelay;
  identity: Identity;
  api: CloudApi;
  handshakes: () => number;
}

async function jsonBody(request: IncomingMessage): Promise<Record<string, unknown>> {
  const text = await readBody(request);
  let json: unknown;
  try {
    json = text.trim() === "" ? {} : JSON.parse(text);
  } catch {
    throw new ApiFailure(400, "bad_request", "The request body is not valid JSON.");
  }
  if (typeof json !== "object" || json === null || Array.isArray(json)) {
    throw new ApiFailure(400, "bad_request", "The request body must be a JSON object.");
  }
  return json as Record<string, unknown>;
}

function wholeNumber(body: Record<string, unknown>, name: string, min: number, max: number): number | undefined {
  const value = body[name];
  if (value === undefined) return undefined;
  if (typeof value !== "number" || !Number.isInteger(value) || value < min || value > max) {
    throw new ApiFailure(400, "bad_request", `${name} must be a whole number from ${min} to ${max}.`);
  }
  return value;
}

/** A whole number of milliseconds, or null for "never"; undefined when not given. */
function delayOrNever(body: Record<string, unknown>, name: string): number | null | undefined {
  return body[name] === null ? null : wholeNumber(body, name, 0, 600_000);
}

async function testControl(request: IncomingMessage, response: ServerResponse, path: string, controlled: Controlled): Promise<void> {
  const { record, artifacts, relay, refusals, tokenDelay, identity, api, handshakes } = controlled;
  if (path === "/__test/refuse" && request.method === "POST") {
    const body = await jsonBody(request);
    const service = body.service;
    if (service !== "api" && service !== "token") throw new ApiFailure(400, "bad_request", 'service must be "api" or "token".');
    const status = body.status;
    if (status !== 429 && status !== 503) throw new ApiFailure(400, "bad_request", "status must be 429 or 503.");
    const times = wholeNumber(body, "times", 0, 10_000) ?? 1;
    const retryAfterSeconds = wholeNumber(body, "retry_after_seconds", 0, 86_400) ?? 5;
    refusals[service] = times > 0 ? { status, retryAfterSeconds, times } : null;
    sendJson(response, 200, { service, status, times, retry_after_seconds: retryAfterSeconds });
  } else if (path === "/__test/tokens" && (request.method === "POST" || request.method === "GET")) {
    const body = request.method === "POST" ? await jsonBody(request) : {};
    const ttl = wholeNumber(body, "access_token_ttl_seconds", 1, 86_400);
    if (ttl !== undefined) identity.accessTokenTtlSeconds = ttl;
    if (body.rotate_refresh_tokens !== undefined) {
      if (typeof body.rotate_refresh_tokens !== "boolean") throw new ApiFailure(400, "bad_request", "rotate_refresh_tokens must be true or false.");
      identity.rotateRefreshTokens = body.rotate_refresh_tokens;
    }
    const delay = wholeNumber(body, "answer_delay_ms", 0, 600_000);
    if (delay !== undefined) tokenDelay.ms = delay;
    sendJson(response, 200, {
      access_token_ttl_seconds: identity.accessTokenTtlSeconds,
      rotate_refresh_tokens: identity.rotateRefreshTokens,
      answer_delay_ms: tokenDelay.ms,
      waiting: tokenDelay.waiting,
    });
  } else if (path === "/__test/runners" && request.method === "POST") {
    const delay = delayOrNever(await jsonBody(request), "registration_delay_ms");
    if (delay !== undefined) api.registrationDelayMs = delay;
    sendJson(response, 200, { registration_delay_ms: api.registrationDelayMs });
  } else if (path === "/__test/relay/rules" && request.method === "POST") {
    const body = await jsonBody(request);
    const max = wholeNumber(body, "max_subscriptions", 1, 1000);
    const eose = delayOrNever(body, "eose_delay_ms");
    const empty = wholeNumber(body, "empty_membership_answers", 0, 100);
    relay.rules = {
      maxSubscriptions: max ?? relay.rules.maxSubscriptions,
      eoseDelayMs: eose === undefined ? relay.rules.eoseDelayMs : eose,
      emptyMembershipAnswers: empty ?? relay.rules.emptyMembershipAnswers,
    };
    sendJson(response, 200, {
      max_subscriptions: relay.rules.maxSubscriptions,
      eose_delay_ms: relay.rules.eoseDelayMs,
      empty_membership_answers: relay.rules.emptyMembershipAnswers,
    });
  } else if (path === "/__test/requests" && request.method === "GET") {
    sendJson(response, 200, { requests: record });
  } else if (path === "/__test/tls" && request.method === "GET") {
    sendJson(response, 200, { handshakes: handshakes() });
  } else if (path === "/__test/expire-access-tokens" && request.method === "POST") {
    sendJson(response, 200, { expired: artifacts.dropAccessTokens() });
  } else if (path === "/__test/relay/stop" && request.method === "POST") {
    await relay.stop();
    sendJson(response, 200, { listening: false });
  } else if (path === "/__test/relay/start" && request.method === "POST") {
    await relay.start(0);
    sendJson(response, 200, { listening: true, url: relay.url });
  } else {
    throw new ApiFailure(404, "not_found", `There is no test control path ${path}.`);
  }
}

async function closeAll(servers: Server[]): Promise<void> {
  await Promise.all(
    servers.map(
      (server) =>
        new Promise<void>((resolve) => {
          if (!server.listening) return resolve();
          server.close(() => resolve());
          server.closeAllConnections();
        }),
    ),
  );
}
