import { describe, expect, test } from "vitest";
import type { LedgerEntry } from "../mcp/ledger";
import {
  actions,
  diffLines,
  ledgerCallers,
  previewDialog,
  recheck,
  changedSincePreview,
  restoredText,
  statusLine,
  versionRows,
  visibleEntries,
  type AiToolStatus,
  type Preview,
} from "./state";

const tool = (over: Partial<AiToolStatus>): AiToolStatus => ({
  id: "cursor",
  name: "Cursor",
  found: "/home/p/.cursor",
  config_path: "/home/p/.cursor/mcp.json",
  link: "absent",
  command: null,
  problem: null,
  ...over,
});

describe("tool rows", () => {
  test.each([
    [{ link: "connected" }, "Connected to this app", "ok", ["Disconnect"], undefined],
    [
      { link: "other_copy", command: "/opt/old/tessavel-quorvan" },
      "Connected to another copy of this app (/opt/old/tessavel-quorvan)",
      "warn",
      ["Disconnect", "Update"],
      undefined,
    ],
    [{ link: "other_copy" }, "Connected to another copy of this app (elsewhere)", "warn", ["Disconnect", "Update"], undefined],
    [
      { link: "foreign" },
      "Has its own “tessavel” entry, left as is",
      "muted",
      ["Connect"],
      "/home/p/.cursor/mcp.json already has an “tessavel” entry that isn’t this app’s. Rename or remove it there first.",
    ],
    [
      { link: "unreadable", problem: "Couldn't read it as JSON (x); it may contain comments" },
      "Can’t read /home/p/.cursor/mcp.json: Couldn't read it as JSON (x); it may contain comments",
      "bad",
      ["Connect"],
      "Fix or simplify /home/p/.cursor/mcp.json first (comments aren’t supported).",
    ],
    [{ link: "unreadable" }, "Can’t read /home/p/.cursor/mcp.json: unknown problem", "bad", ["Connect"], "Fix or simplify /home/p/.cursor/mcp.json first (comments aren’t supported)."],
    [{ link: "absent" }, "Installed · not connected", "muted", ["Connect"], undefined],
    [{ link: "absent", found: null }, "Not found on this computer", "muted", ["Connect"], "Cursor isn’t installed on this computer."],
    [{ link: "absent", dropped: true }, "No longer connected: /home/p/.cursor/mcp.json was rewritten without this app’s entry.", "warn", ["Connect again"], undefined],
  ] as const)("%o", (over, text, tone, labels, reason) => {
    const row = tool(over as Partial<AiToolStatus>);
    expect(statusLine(row)).toEqual({ text, tone });
    expect(actions(row).map((a) => a.label)).toEqual(labels);
    expect(actions(row)[0].disabledReason).toBe(reason);
  });
});

describe("preview dialog", () => {
  const diff = "--- /p/c.json\n+++ /p/c.json\n@@ -1,3 +1,4 @@\n {\n-  \"a\": 1\n+  \"a\": 1,\n+  \"b\": 2\n }\n";

  test("diff lines are classed, the final empty line dropped", () => {
    expect(diffLines(diff).map((l) => l.kind)).toEqual(["header", "header", "hunk", "context", "removed", "added", "added", "context"]);
    expect(diffLines("")).toEqual([]);
  });

  test("connect with the tool's own command and a backup", () => {
    const d = previewDialog(tool({ id: "claude-code", name: "Claude Code" }), "connect", {
      id: "claude-code",
      config_path: "/p/.claude.json",
      diff,
      changes: true,
      backup_path: "/p/.claude.json.bak",
      command: '/usr/bin/claude mcp add --scope user tessavel -- /opt/tq mcp',
    });
    const text = (parts: { text: string }[] | null) => parts!.map((p) => p.text).join("");
    expect(d.title).toBe("Connect Claude Code");
    expect(d.verb).toBe("Connect");
    expect(text(d.body)).toBe(
      "Adds one entry, tessavel, to /p/.claude.json, so Claude Code starts Tessavel through this app. Nothing else in the file changes.",
    );
    expect(d.body.filter((p) => p.code).map((p) => p.text)).toEqual(["tessavel", "/p/.claude.json"]);
    expect(text(d.commandLine)).toBe("Done with Claude Code’s own command: /usr/bin/claude mcp add --scope user tessavel -- /opt/tq mcp");
    expect(text(d.backupLine)).toBe("The current file is kept as /p/.claude.json.bak.");
  });

  test("update and disconnect texts; a file that doesn't exist yet", () => {
    const preview = { id: "cursor", config_path: "/p/mcp.json", diff, changes: true, backup_path: null, command: null };
    const update = previewDialog(tool({}), "update", preview);
    expect([update.title, update.verb]).toEqual(["Update Cursor", "Update"]);
    expect(update.backupLine.map((p) => p.text).join("")).toBe("The file doesn’t exist yet; it will be created.");
    expect(update.commandLine).toBeNull();
    const off = previewDialog(tool({}), "disconnect", preview);
    expect(off.title).toBe("Disconnect Cursor");
    expect(off.body.map((p) => p.text).join("")).toBe("Removes the tessavel entry from /p/mcp.json. Nothing else in the file changes.");
  });
});

describe("confirming a preview", () => {
  const shown: Preview = { id: "cursor", config_path: "/p/mcp.json", diff: "--- a\n+++ a\n@@ -1 +1 @@\n-{}\n+{ }\n", changes: true, backup_path: "/p/mcp.json.bak", command: null };
  test.each([
    { name: "the same change", fresh: shown, want: "apply" },
    { name: "another diff", fresh: { ...shown, diff: shown.diff + "+x\n" }, want: "changed" },
    { name: "the file appeared or vanished", fresh: { ...shown, backup_path: null }, want: "changed" },
    { name: "now done through the tool's own command", fresh: { ...shown, command: "claude mcp add" }, want: "changed" },
    { name: "nothing left to change", fresh: { ...shown, diff: "", changes: false }, want: "settled" },
    { name: "refused by the host, the diff reads the same", fresh: shown, refused: true, want: "changed" },
    { name: "refused by the host, another diff", fresh: { ...shown, diff: shown.diff + "+x\n" }, refused: true, want: "changed" },
    { name: "refused by the host, nothing left to change", fresh: { ...shown, diff: "", changes: false }, refused: true, want: "settled" },
  ] as const)("$name: $want", (c) => expect(recheck(shown, c.fresh, "refused" in c && c.refused)).toBe(c.want));

  test("the host's refusal names the file", () => {
    expect(changedSincePreview("/p/mcp.json")).toBe("/p/mcp.json changed since the preview, so nothing was applied.");
  });
});

describe("activity rows", () => {
  const entry = (id: string, over: Partial<LedgerEntry>): LedgerEntry => ({
    id,
    at: "2026-01-15T09:00:00.000Z",
    durationMs: 5,
    tool: "search",
    key: "claude-code|",
    client: "claude-code",
    display: "Claude Code",
    arguments: {},
    userUuid: "u1",
    orgUuid: "o1",
    orgName: "Acme",
    grant: null,
    outcome: "done",
    text: null,
    ...over,
  });
  const entries = [
    entry("e1", { tool: "search", outcome: "done" }),
    entry("e2", { tool: "whoami", outcome: "refused", userUuid: null }),
    entry("e3", { tool: "search", outcome: "failed", userUuid: "u2" }),
    entry("e4", { tool: "whoami", outcome: "done", key: "cursor|", display: "Cursor" }),
  ];
  test.each([
    { user: "u1", caller: null, tool: null, outcome: null, ids: ["e1", "e4"] },
    { user: "u1", caller: null, tool: "whoami", outcome: null, ids: ["e4"] },
    { user: "u1", caller: "cursor|", tool: null, outcome: null, ids: ["e4"] },
    { user: "u1", caller: "claude-code|", tool: "whoami", outcome: null, ids: [] },
    { user: "u1", caller: null, tool: null, outcome: "refused", ids: [] },
    { user: "u2", caller: null, tool: "search", outcome: null, ids: ["e3"] },
    { user: null, caller: null, tool: null, outcome: null, ids: ["e2"] },
  ] as const)("person $user, caller $caller, tool $tool, outcome $outcome", ({ user, caller, tool, outcome, ids }) => {
    expect(visibleEntries(entries, user, { caller, tool, outcome }).map((e) => e.id)).toEqual(ids);
  });

  test("each calling AI tool is offered once, by name", () => {
    expect(ledgerCallers(entries)).toEqual([
      { key: "claude-code|", display: "Claude Code" },
      { key: "cursor|", display: "Cursor" },
    ]);
  });
});

describe("earlier versions", () => {
  test("rows name what replaced each version and when; one equal to the file now can't be restored", () => {
    const rows = versionRows(
      {
        id: "cursor",
        config_path: "/p/mcp.json",
        backup_path: null,
        file_digest: "missing",
        versions: [
          { version: 3, time: 30, action: "restore", changes: true, diff: "--- a\n+++ a\n@@ -1 +1 @@\n-x\n+y\n" },
          { version: 2, time: 20, action: "disconnect", changes: false, diff: "" },
          { version: 1, time: 10, action: "something newer", changes: true, diff: "" },
        ],
      },
      (ms) => `t${ms}`,
    );
    expect(rows.map((r) => [r.heading, r.same])).toEqual([
      ["Before a restore · t30", null],
      ["Before disconnecting · t20", "The same as the file now."],
      ["Before a change · t10", null],
    ]);
    expect(rows[0].lines.map((l) => l.kind)).toEqual(["header", "header", "hunk", "removed", "added"]);
  });

  test("after a restore", () => {
    const cursor = tool({});
    expect(restoredText(cursor, { id: "cursor", changed: true, backup_path: null, how: "" }, "t1")).toBe(
      "/home/p/.cursor/mcp.json is back as it was before t1. Restart Cursor (or reload its MCP servers) to use it.",
    );
    expect(restoredText(cursor, { id: "cursor", changed: false, backup_path: null, how: "" }, "t1")).toBe("/home/p/.cursor/mcp.json already is as it was then.");
  });
});
