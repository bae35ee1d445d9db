import { describe, expect, test } from "vitest";
import { grant } from "../test/grants";
import { displayName, grantLine, grantsOf, parseGrants, restoreGrant, revokeGrant } from "./grants";


describe("stored grants", () => {
  test("entries without their identifying strings are dropped; unreadable storage is empty", () => {
    const stored = JSON.stringify([grant(), { key: "x|", client: "x", userUuid: 5, orgUuid: "o" }, null, "text", grant({ key: "cursor|" })]);
    expect(parseGrants(stored).map((g) => g.key)).toEqual(["claude-code|", "cursor|"]);
    for (const bad of [null, "", "{", '{"key":"a"}', "42"]) expect(parseGrants(bad)).toEqual([]);
  });

  test("revoke then restore gives back the same grant with its first grant time", () => {
    const mine = grant({ lastUsedAt: "2026-02-01T00:00:00.000Z" });
    const others = grant({ userUuid: "u2" });
    const { grants, revoked } = revokeGrant([mine, others], "claude-code|", "u1");
    expect(revoked).toEqual(mine);
    expect(grants).toEqual([others]);
    // Meanwhile the tool asked again and was allowed anew: the undo still brings back the first grant.
    const again = [...grants, grant({ grantedAt: "2026-03-01T00:00:00.000Z" })];
    const restored = restoreGrant(again, revoked!);
    expect(grantsOf(restored, "u1")).toEqual([mine]);
    expect(grantsOf(restored, "u2")).toEqual([others]);
    expect(revokeGrant([others], "claude-code|", "u1").revoked).toBeNull();
  });
});

describe("how a grant reads", () => {
  test.each([
    ["claude-code", "Claude Code"],
    [" Claude Desktop ", "Claude Desktop"],
    ["CURSOR-VSCODE", "Cursor"],
    ["codex-mcp-client", "Codex"],
    ["Visual Studio Code", "VS Code"],
    ["zed", "zed"],
    ["  ", "An AI tool"],
  ])("%j is %j", (client, name) => expect(displayName(client)).toBe(name));

  test("line with and without the optional parts", () => {
    const t = (iso: string) => iso.slice(0, 10);
    expect(grantLine(grant(), t)).toBe("As ada@example.test in Acme · allowed 2026-01-02");
    expect(grantLine(grant({ email: null, orgName: null, lastUsedAt: "2026-02-03T00:00:00Z" }), t)).toBe(
      "As you in an organization · allowed 2026-01-02 · last used 2026-02-03",
    );
  });
});
