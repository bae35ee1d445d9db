// The one way the web UI talks to the cloud API: per person and organization, through
// the host's HTTP client, with the sign-in client's bearer token. A token the cloud no
// longer accepts is refreshed once and the request sent again.
import type { Session } from "../auth/client";
import { SignedOutError, TokenError } from "../auth/state";
import { base64ToText, textToBase64 } from "../base64";
import { invoke } from "../host";
import type { AuthMe, OperationName, OperationParams, OperationResult } from "./api";
import { asSentence, headerValue, retryAfterSeconds } from "../http_answer";
import { CloudError, readAnswer } from "./state";

export { CloudError } from "./state";

/** What features need of the cloud; tests pass a fake (see test/fake_cloud.ts). */
export interface Cloud {
  /** The organization requests act in; null lets the cloud choose the person's first. */
  readonly organization: string | null;
  me(): Promise<AuthMe>;
  op<N extends OperationName>(name: N, params: OperationParams<N>): Promise<OperationResult<N>>;
}

function failure(error: unknown): CloudError {
  if (error instanceof CloudError) return error;
  if (error instanceof SignedOutError) return new CloudError(401, "signed_out", error.message);
  if (error instanceof TokenError) return new CloudError(error.status, "session_not_renewed", asSentence(error.message));
  const text = error instanceof Error ? error.message : String(error);
  return new CloudError(0, "network", asSentence(text) || "The cloud could not be reached.");
}

async function send(method: string, url: string, params: unknown, token: string, organization: string | null) {
  const headers: Record<string, string> = { Authorization: `Bearer ${token}`, Accept: "application/json" };
  if (organization !== null) headers["X-Organization"] = organization;
  let body: string | undefined;
  if (params !== undefined) {
    headers["Content-Type"] = "application/json";
    body = textToBase64(JSON.stringify(params));
  }
  const answer = await invoke("http_fetch", { url, method, headers, body });
  let text: string | null;
  try {
    text = base64ToText(answer.body);
  } catch {
    text = null;
  }
  return { status: answer.status, text, retryAfter: retryAfterSeconds(headerValue(answer.headers, "retry-after"), Date.now()) };
}

/** Who a bearer token is, asked with that token alone (the runner setup's own token, say). */
export type TokenCheck = (token: string) => Promise<{ status: number; organization_uuid: string | null }>;

/** `GET /api/auth/me` with `token` and no person's session. */
export const checkToken: TokenCheck = async (token) => {
  const base = (await invoke("cloud_settings")).cloud_api_base_url.replace(/\/+$/, "");
  const answer = await send("GET", `${base}/api/auth/me`, undefined, token, null);
  let organization: string | null = null;
  try {
    const me = JSON.parse(answer.text ?? "");
    if (typeof me?.organization_uuid === "string") organization = me.organization_uuid;
  } catch {
    // An answer without a readable body names no organization.
  }
  return { status: answer.status, organization_uuid: organization };
};

export class CloudClient implements Cloud {
  constructor(
    private readonly session: Session,
    readonly organization: string | null,
  ) {}

  me(): Promise<AuthMe> {
    return this.request("GET", "/api/auth/me") as Promise<AuthMe>;
  }

  op<N extends OperationName>(name: N, params: OperationParams<N>): Promise<OperationResult<N>> {
    return this.request("POST", `/api/ops/${encodeURIComponent(name)}`, params ?? {}) as Promise<OperationResult<N>>;
  }

  private async request(method: string, path: string, params?: unknown): Promise<unknown> {
    try {
      const base = (await this.session.settings()).cloud_api_base_url.replace(/\/+$/, "");
      let answer = await this.send(method, base + path, params, await this.session.accessToken());
      if (answer.status === 401) {
        answer = await this.send(method, base + path, params, await this.session.accessToken(true));
      }
      return readAnswer(answer.status, answer.text, answer.retryAfter);
    } catch (error) {
      throw failure(error);
    }
  }

  private send(method: string, url: string, params: unknown, token: string) {
    return send(method, url, params, token, this.organization);
  }
}

// One client per person and organization, so that state a feature keeps on its client
// never leaks from one organization or person into another.
const clients = new Map<string, CloudClient>();

export function cloudClientFor(session: Session, person: string, organization: string | null): CloudClient {
  const key = `${person}\n${organization ?? ""}`;
  let client = clients.get(key);
  if (!client) {
    client = new CloudClient(session, organization);
    clients.set(key, client);
  }
  return client;
}

/** Forgets every client, for example when the person signs out. */
export function forgetCloudClients(): void {
  clients.clear();
}
