// A stand-in for the cloud API client: answers operations from handlers, records every
// call, and fails an operation with a CloudError when told to.
import type { AuthMe, OperationName, OperationParams, OperationResult } from "../cloud/api";
import { CloudError, type Cloud } from "../cloud/client";

type Awaitable<T> = T | Promise<T>;

export const fakeMe: AuthMe = {
  user_uuid: "0b6f4f2e-5c1d-4c2a-9a57-6f0d2a1c9e11",
  email: "ada@example.test",
  name: "Ada Brenner",
  organization_uuid: "7d4c1a3e-0000-4000-8000-000000000001",
  organizations: [
    { uuid: "7d4c1a3e-0000-4000-8000-000000000001", name: "Northwind Labs" },
    { uuid: "7d4c1a3e-0000-4000-8000-000000000002", name: "Harbor Freight Co" },
  ],
};

export class FakeCloud implements Cloud {
  calls: { name: string; params: unknown }[] = [];
  private handlers = new Map<string, (params: any) => unknown>();
  private meAnswer: () => Awaitable<AuthMe> = () => fakeMe;

  constructor(readonly organization: string | null = fakeMe.organization_uuid) {}

  on<N extends OperationName>(name: N, handler: (params: OperationParams<N>) => Awaitable<OperationResult<N>>): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** Makes `name` (or "me") fail with the given status and sentence. */
  fail(name: OperationName | "me", status: number, message: string, code = `http_${status}`): this {
    const handler = () => {
      throw new CloudError(status, code, message);
    };
    if (name === "me") this.meAnswer = handler;
    else this.handlers.set(name, handler);
    return this;
  }

  onMe(answer: () => Awaitable<AuthMe>): this {
    this.meAnswer = answer;
    return this;
  }

  async me(): Promise<AuthMe> {
    this.calls.push({ name: "me", params: null });
    return this.meAnswer();
  }

  async op<N extends OperationName>(name: N, params: OperationParams<N>): Promise<OperationResult<N>> {
    this.calls.push({ name, params });
    const handler = this.handlers.get(name);
    if (!handler) throw new CloudError(404, "not_found", `The fake cloud has no answer for ${name}.`);
    return (await handler(params)) as OperationResult<N>;
  }
}
