// What the runner setup needs of the cloud, as an interface so that tests pass a fake.
import type { OperationName, OperationParams, OperationResult } from "../cloud/api";

export interface RunnerCloud {
  /** The organization the signed-in person works in, or null when nobody is signed in. */
  organization(): string | null;
  /** Runs a cloud operation in an organization as the signed-in person; throws `CloudError`. */
  op<N extends OperationName>(
    org: string,
    name: N,
    params: OperationParams<N>,
    options?: { timeoutMs?: number },
  ): Promise<OperationResult<N>>;
  /** Asks the cloud who a bearer token is (`GET /api/auth/me` with that token alone). */
  whoIs(token: string): Promise<{ status: number; organization_uuid: string | null }>;
}

export class CloudError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}
