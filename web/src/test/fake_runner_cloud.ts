// A stand-in for the cloud as the runner setup uses it: API tokens bound to organizations
// (expired or revoked ones are refused with 401), runner groups and storage spaces, and a
// record of every operation run.
import type { OperationName, OperationParams, OperationResult, RunnerGroup } from "../cloud/api";
import { CloudError, type RunnerCloud } from "../runner/cloud";

interface IssuedToken {
  token: string;
  token_uuid: string;
  organization_uuid: string | null;
  expires_at: string | null;
  revoked: boolean;
}

type Handler = (params: any) => unknown;

export class FakeRunnerCloud implements RunnerCloud {
  org: string | null = "0b6a5a5e-1111-4c1e-9d7e-00000000a001";
  tokens: IssuedToken[] = [];
  ops: { org: string; name: string; params: any; timeoutMs?: number }[] = [];
  whoIsCalls: string[] = [];
  /** Status to answer `whoIs` with regardless of the token, when set. */
  whoIsStatus: number | null = null;
  /** Organization that newly created tokens are bound to; null makes them unbound. */
  bindTo: "own" | null | string = "own";
  groups: RunnerGroup[] = [];
  handlers = new Map<string, Handler>();
  private counter = 0;
  now = () => Date.now();

  organization() {
    return this.org;
  }

  /** A token the cloud already knows, as if created earlier. */
  issue(org: string, expiresAt: string | null, revoked = false): IssuedToken {
    const n = ++this.counter;
    const issued = { token: `tok-${n}`, token_uuid: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`, organization_uuid: org, expires_at: expiresAt, revoked };
    this.tokens.push(issued);
    return issued;
  }

  on<N extends OperationName>(name: N, handler: (params: OperationParams<N>) => OperationResult<N> | Promise<OperationResult<N>>): this {
    this.handlers.set(name, handler);
    return this;
  }

  opNames(): string[] {
    return this.ops.map((o) => o.name);
  }

  async op<N extends OperationName>(org: string, name: N, params: OperationParams<N>, options?: { timeoutMs?: number }): Promise<OperationResult<N>> {
    this.ops.push({ org, name, params, timeoutMs: options?.timeoutMs });
    const handler = this.handlers.get(name);
    if (handler) return (await handler(params)) as OperationResult<N>;
    switch (name) {
      case "identity.api-token.create": {
        const p = params as OperationParams<"identity.api-token.create">;
        const bound = this.bindTo === "own" ? org : this.bindTo;
        const expires = new Date(this.now() + (p.ttl_seconds ?? 0) * 1000).toISOString();
        const issued = this.issue(bound as string, expires);
        issued.organization_uuid = bound;
        return { token_uuid: issued.token_uuid, token: issued.token, name: p.name, organization_uuid: org, expires_at: expires } as OperationResult<N>;
      }
      case "identity.api-token.revoke": {
        const p = params as OperationParams<"identity.api-token.revoke">;
        const found = this.tokens.find((t) => t.token_uuid === p.token_uuid);
        if (found) found.revoked = true;
        return { token_uuid: p.token_uuid, revoked: true } as OperationResult<N>;
      }
      case "data.runner.list-groups":
        return { groups: this.groups } as OperationResult<N>;
      case "data.storage.native.status":
        return { enabled: true, spaces: [] } as OperationResult<N>;
      default:
        throw new CloudError(404, "not_found", `Unknown operation ${name}.`);
    }
  }

  async whoIs(token: string) {
    this.whoIsCalls.push(token);
    if (this.whoIsStatus !== null) return { status: this.whoIsStatus, organization_uuid: null };
    const found = this.tokens.find((t) => t.token === token);
    if (!found || found.revoked || (found.expires_at && Date.parse(found.expires_at) <= this.now())) {
      return { status: 401, organization_uuid: null };
    }
    return { status: 200, organization_uuid: found.organization_uuid };
  }
}
