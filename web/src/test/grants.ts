// An AI tool's grant for tests, complete so that each test names only what it is about.
import type { Grant } from "../mcp/grants";

export function grant(over: Partial<Grant> = {}): Grant {
  return {
    key: "claude-code|",
    client: "claude-code",
    program: null,
    userUuid: "u1",
    email: "ada@example.test",
    orgUuid: "o1",
    orgName: "Acme",
    grantedAt: "2026-01-02T03:04:05.000Z",
    ...over,
  };
}
