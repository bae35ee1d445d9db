import { describe, expect, test } from "vitest";
import type { ApiTokenSummary, OrganizationRole, RunnerGroup } from "../cloud/api";
import { applyChange, canManage, groupName, groupStatus, organizationView, tokenNameProblem, type OrganizationData } from "./state";

const token = (uuid: string, name = uuid): ApiTokenSummary => ({
  token_uuid: uuid,
  name,
  created_at: "2026-12-01T10:00:00.000Z",
  last_used_at: null,
  expires_at: null,
  runner_group_uuid: null,
  created_by: "Mara Lindqvist",
});

const group = (liveness: string[]): RunnerGroup => ({
  runner_group_uuid: "g1",
  name: "Coding agents",
  description: "",
  backend_type: "cloud",
  purpose: "agent",
  runner_scope: "organization",
  min_count: 0,
  max_count: 4,
  desired_count: 1,
  coding_runtime_enabled: false,
  coding_artifact_storage: { connection_uuid: null, storage_space_uuid: null, capacity_bytes: null },
  instances: liveness.map((l, i) => ({ instance_uuid: `i${i}`, liveness: l, free_slots: 1, last_seen_at: "2026-12-01T10:00:00.000Z" })),
  created_at: "2026-11-01T10:00:00.000Z",
});

const data = (tokens: ApiTokenSummary[]): OrganizationData => ({
  about: { organization: { uuid: "o", name: "Northwind" }, role: "owner", members: [] },
  tokens,
  groups: [group(["online"])],
});

const created = (uuid: string, name: string) => ({
  kind: "created" as const,
  result: { token_uuid: uuid, token: `tqr_secret_${uuid}`, name, organization_uuid: "o", expires_at: "2027-01-01T00:00:00.000Z" },
  at: "2026-12-14T10:00:00.000Z",
  by: "Mara Lindqvist",
  runnerGroup: "g1",
});

describe("who may change tokens and connections", () => {
  test.each<[OrganizationRole | null | undefined, boolean]>([
    ["owner", true],
    ["admin", true],
    ["member", false],
    [null, false],
    [undefined, false],
  ])("%s → %s", (role, allowed) => expect(canManage(role)).toBe(allowed));
});

describe("the token list after create and revoke", () => {
  test("a created token comes first with its secret shown once; dismissing hides the secret, the name stays", () => {
    let view = applyChange(organizationView(data([token("a"), token("b")])), created("n", "CI runner"));
    expect(view.data.tokens.map((t) => t.token_uuid)).toEqual(["n", "a", "b"]);
    expect(view.data.tokens[0]).toMatchObject({ name: "CI runner", runner_group_uuid: "g1", last_used_at: null, created_by: "Mara Lindqvist" });
    expect(JSON.stringify(view.data.tokens)).not.toContain("tqr_secret");
    expect(view.created).toEqual({ token_uuid: "n", name: "CI runner", secret: "tqr_secret_n" });

    view = applyChange(view, { kind: "dismissed" });
    expect(view.created).toBeNull();
    expect(view.data.tokens[0].name).toBe("CI runner");
  });

  test.each([
    { name: "another token: the shown secret stays", revoke: "a", tokens: ["n", "b"], shown: "n" },
    { name: "the new token itself: its secret goes too", revoke: "n", tokens: ["a", "b"], shown: null },
    { name: "a token no longer listed: nothing changes", revoke: "zz", tokens: ["n", "a", "b"], shown: "n" },
  ])("revoking $name", ({ revoke, tokens, shown }) => {
    const before = applyChange(organizationView(data([token("a"), token("b")])), created("n", "CI runner"));
    const after = applyChange(before, { kind: "revoked", tokenUuid: revoke });
    expect(after.data.tokens.map((t) => t.token_uuid)).toEqual(tokens);
    expect(after.created?.token_uuid ?? null).toBe(shown);
  });

  test("a token created twice (an answer repeated) is listed once", () => {
    const once = applyChange(organizationView(data([])), created("n", "x"));
    expect(applyChange(once, created("n", "x")).data.tokens).toHaveLength(1);
  });
});

describe("runner groups", () => {
  test.each([
    [[], "No runners"],
    [["online"], "1 runner online"],
    [["online", "online"], "All 2 runners online"],
    [["online", "offline", "registering"], "1 of 3 runners online"],
  ])("%j → %s", (liveness, text) => expect(groupStatus(group(liveness))).toBe(text));

  test.each([
    ["g1", "Coding agents"],
    [null, "—"],
    ["gone", "gone"],
  ])("a token's group %s reads %s", (uuid, text) => expect(groupName([group([])], uuid)).toBe(text));
});

test.each([
  ["", "Give the token a name."],
  ["   ", "Give the token a name."],
  ["x".repeat(101), "Keep the name under 100 characters."],
  ["CI runner", null],
])("token name %j → %s", (name, problem) => expect(tokenNameProblem(name)).toBe(problem));
