// The fake cloud with what the runner setup needs behind it: API tokens bound to
// organizations (expired or revoked ones are refused with 401 by `whoIs`), runner groups
// and storage spaces.
import type { OperationParams, RunnerGroup } from "../cloud/api";
import { FakeCloud } from "./fake_cloud";

interface IssuedToken {
  token: string;
  token_uuid: string;
  organization_uuid: string | null;
  expires_at: string | null;
  revoked: boolean;
}

export const runnerOrg = "0b6a5a5e-1111-4c1e-9d7e-00000000a001";

export class FakeRunnerCloud extends FakeCloud {
  tokens: IssuedToken[] = [];
  whoIsCalls: string[] = [];
  /** Status to answer `whoIs` with regardless of the token, when set. */
  whoIsStatus: number | null = null;
  /** Organization that new tokens are bound to: the cloud's own, another one, or none. */
  bindTo: "own" | null | string = "own";
  groups: RunnerGroup[] = [];
  now = () => Date.now();
  private counter = 0;

  constructor(organization: string | null = runnerOrg) {
    super(organization);
    this.on("identity.api-token.create", (p) => {
      const bound = this.bindTo === "own" ? this.organization : this.bindTo;
      const issued = this.issue(bound, new Date(this.now() + (p.ttl_seconds ?? 0) * 1000).toISOString());
      return { token_uuid: issued.token_uuid, token: issued.token, name: p.name, organization_uuid: this.organization ?? "", expires_at: issued.expires_at };
    });
    this.on("identity.api-token.revoke", (p: OperationParams<"identity.api-token.revoke">) => {
      const found = this.tokens.find((t) => t.token_uuid === p.token_uuid);
      if (found) found.revoked = true;
      return { token_uuid: p.token_uuid, revoked: true };
    });
    this.on("data.runner.list-groups", () => ({ groups: this.groups }));
    this.on("data.storage.native.status", () => ({ enabled: true, spaces: [] }));
  }

  /** A token the cloud already knows, as if created earlier. */
  issue(org: string | null, expiresAt: string | null, revoked = false): IssuedToken {
    const n = ++this.counter;
    const issued = {
      token: `tok-${n}`,
      token_uuid: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`,
      organization_uuid: org,
      expires_at: expiresAt,
      revoked,
    };
    this.tokens.push(issued);
    return issued;
  }

  /** `GET /api/auth/me` with a token of its own. */
  whoIs = async (token: string) => {
    this.whoIsCalls.push(token);
    if (this.whoIsStatus !== null) return { status: this.whoIsStatus, organization_uuid: null };
    const found = this.tokens.find((t) => t.token === token);
    if (!found || found.revoked || (found.expires_at && Date.parse(found.expires_at) <= this.now())) {
      return { status: 401, organization_uuid: null };
    }
    return { status: 200, organization_uuid: found.organization_uuid };
  };
}
