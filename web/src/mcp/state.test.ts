import { describe, expect, it } from "vitest";
import { decision } from "../test/cloud_data";
import { parseGrants } from "./grants";
import {
  appEntries,
  cleanMessage,
  cleanOutput,
  codingSessions,
  computerRefusal,
  count,
  decisionDetail,
  displayName,
  findDecision,
  grantKey,
  id,
  programIdentity,
  runQuery,
  score,
  searchCandidates,
  searchResults,
  shorten,
  texts,
  ToolFailure,
  waitingDecisions,
} from "./state";

describe("tool identity", () => {
  it.each([
    [null, null],
    ["   ", null],
    ["/Applications/Cursor.app/Contents/MacOS/Cursor", "/Applications/Cursor.app"],
    ["/home/a/.nvm/versions/node/v20.11.0/bin/claude", "/home/a/.nvm/versions/node/*/bin/claude"],
    ["C:\\tools\\codex\\1.2.3-beta\\codex.exe", "C:\\tools\\codex\\*\\codex.exe"],
    ["/opt/tool/2/bin/tool", "/opt/tool/2/bin/tool"],
    ["/opt/tool/v1.x/bin", "/opt/tool/v1.x/bin"],
  ])("program %j is known as %j", (program, identity) => {
    expect(programIdentity(program)).toBe(identity);
  });

  it("keys a tool by its lower-case name and program, and names it as people know it", () => {
    expect(grantKey("  Claude-Code ", null)).toBe("claude-code|");
    expect(grantKey("cursor", "/Applications/Cursor.app/Contents/MacOS/Cursor")).toBe("cursor|/Applications/Cursor.app");
    expect([" claude-code ", "Claude Desktop", "cursor-vscode", "CODEX", "vscode", "my-agent", "  "].map(displayName)).toEqual([
      "Claude Code",
      "Claude Desktop",
      "Cursor",
      "Codex",
      "VS Code",
      "my-agent",
      "An AI tool",
    ]);
  });

  it("drops stored grants that lack what identifies them, and reads bad storage as none", () => {
    const good = { key: "k|", client: "k", program: null, userUuid: "u", email: null, orgUuid: "o", orgName: null, grantedAt: "t" };
    const text = JSON.stringify([good, { ...good, key: 5 }, { ...good, orgUuid: undefined }, null, "x"]);
    expect(parseGrants(text)).toEqual([good]);
    expect(parseGrants("{not json")).toEqual([]);
    expect(parseGrants(JSON.stringify({ key: "k" }))).toEqual([]);
  });
});

describe("argument rules", () => {
  it.each([
    [0, 1],
    [500, 50],
    [7.9, 7],
    [-3, 1],
    ["5", 20],
    [Number.NaN, 20],
    [Infinity, 20],
    [undefined, 20],
  ])("count(%j, 20, 50) is %j", (value, expected) => {
    expect(count(value, 20, 50)).toBe(expected);
  });

  it("takes a trimmed plain id and names the argument otherwise", () => {
    expect(id("  run-1.a:b@c_d  ", "run_id")).toBe("run-1.a:b@c_d");
    for (const bad of ["", "a/b", "-lead", "x".repeat(129), 42, null]) {
      expect(() => id(bad, "run_id")).toThrow(new ToolFailure("run_id is required (an id from another tool)."));
    }
    expect(id("x".repeat(128), "run_id")).toHaveLength(128);
  });

  it("shortens by characters, not code units", () => {
    expect(shorten("abcdef", 3)).toBe("abc…");
    expect(shorten("abc", 3)).toBe("abc");
    expect(shorten("😀😀😀", 3)).toBe("😀😀😀");
    expect(cleanMessage("  two\u0000\u0001lines\r\nhere ")).toBe("two lines here");
    expect(Array.from(cleanMessage("é".repeat(300)))).toHaveLength(280);
  });

  it("lets a list keep only the decisions addressed to the person, within the limits", () => {
    const board = Array.from({ length: 60 }, (_, i) => decision({ id: `d${i}`, addressed_to_you: i % 3 !== 0 }));
    expect(waitingDecisions(board, false, 0).decisions).toHaveLength(1);
    expect(waitingDecisions(board, true, 500).decisions).toHaveLength(50);
    expect(waitingDecisions(board, false, undefined)).toMatchObject({ total: 40 });
    expect(waitingDecisions(board, false, undefined).decisions[0]).toEqual({
      id: "d1",
      kind: "approval",
      severity: "normal",
      headline: "Approve the March invoice run",
      from: "Billing agent",
      waiting_since: "2026-12-01T09:00:00Z",
      addressed_to_you: true,
      choices: ["Approve", "reject"],
    });
  });

  it("builds the run query from the tool's filters", () => {
    const now = new Date("2026-12-01T12:00:00Z");
    expect(runQuery({}, "org", now)).toEqual({
      organization_uuid: "org",
      since: "2026-11-30T12:00:00.000Z",
      limit: 20,
      offset: 0,
    });
    expect(runQuery({ status: "running", workflow_type_prefix: " virtual. ", since_hours: 1000, limit: 3 }, "org", now)).toEqual({
      organization_uuid: "org",
      since: "2026-11-24T12:00:00.000Z",
      limit: 3,
      offset: 0,
      workflow_type_prefixes: ["virtual."],
      is_terminal: false,
    });
    expect(runQuery({ status: "failed", workflow_type_prefix: "  " }, "org", now)).toMatchObject({ terminal_status: "failed" });
    expect(() => runQuery({ status: "done" }, "org", now)).toThrow(texts.badStatus);
  });
});

describe("search", () => {
  it.each([
    ["deploy", "Deploy", 1000],
    ["dep", "Deploy now", 800 - 10],
    ["now", "Deploy now", 600 - 10],
    ["ploy", "Deploy now", 400 - 10],
    ["uberprufung", "Überprüfung", 1000],
    ["ÜBER", "überprüfung läuft", 800 - 17],
    ["billing", "Run", 300],
    ["lling", "Run", 200],
    ["run agent", "Run it", 150],
    ["dpl", "Deploy", 50 - 6],
    ["d", "Deploy x", 800 - 8],
    ["zz", "Deploy", 0],
    ["q", "Deploy", 0],
    ["  ", "anything", 1],
  ])("%s in %s scores %d", (query, title, expected) => {
    expect(score(query, title, "Billing agent", ["agent@example.com"])).toBe(expected);
  });

  it("puts an exact headline first and appends tickets unscored", () => {
    const decisions = [
      decision({ id: "d1", title: "Approve the March invoice run (draft)" }),
      decision({ id: "d2", title: "Approve the March invoice run" }),
    ];
    const candidates = searchCandidates({
      decisions,
      sessions: [{ id: "s1", task: "", agent: "codex", status: "running", started_at: "" }],
      conversations: [
        { id: "c1", title: "code · Approve flow", mode: "chat", updated_at: "", messages: 1, preview: "", user_uuid: "u" },
      ],
      apps: appEntries([], [{ id: "9", name: "Approvals site", url: "https://a.example", app_id: null }]),
    });
    const tickets = [
      { id: "t1", title: "Unrelated", status: "open" as const, priority: "high" as const, repository: "web", last_seen_at: "" },
    ];
    const results = searchResults("approve the march invoice run", candidates, tickets, undefined);
    expect(results.map((r) => r.id)).toEqual(["d2", "d1", "t1"]);
    expect(results[2]).toEqual({ kind: "ticket", id: "t1", title: "Unrelated", subtitle: "open · high · web" });
    expect(searchResults("approv", candidates, tickets, 0).map((r) => [r.kind, r.id, r.title, r.subtitle])).toEqual([
      ["chat", "c1", "Approve flow", "Coding session"],
    ]);
    expect(searchResults("approv", candidates, [], 30).map((r) => r.id)).toEqual(["c1", "site:9", "d2", "d1"]);
    expect(searchResults("session", candidates, [], 30)[0]).toMatchObject({ kind: "session", subtitle: "codex · running" });
  });
});

describe("run output", () => {
  it("leaves out secrets by member name and by shape", () => {
    const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    expect(
      cleanOutput({
        apiKey: "abc",
        API_KEY: 12345,
        config: { client_secret: { value: "x", n: 5, none: null }, region: "eu" },
        private_key: ["k1", "k2"],
        session_key: true,
        sessions: 3,
        note: jwt,
        auth: "Bearer abc.def",
        keys: ["AKIAABCDEFGHIJKLMNOP", "ghp_" + "a".repeat(36), "xoxb-1234-5678-abcdef", "sk_live_abcdefghijkl", "whsec_devcloud_example", "plain"],
        pem: "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----",
      }),
    ).toEqual({
      apiKey: "[redacted]",
      API_KEY: "[redacted]",
      config: { client_secret: { value: "[redacted]", n: "[redacted]", none: null }, region: "eu" },
      private_key: ["[redacted]", "[redacted]"],
      session_key: "[redacted]",
      sessions: 3,
      note: "[redacted]",
      auth: "[redacted]",
      keys: ["[redacted]", "[redacted]", "[redacted]", "[redacted]", "[redacted]", "plain"],
      pem: "[redacted]",
    });
  });

  it("shortens long texts and arrays and cuts deep nesting", () => {
    const out = cleanOutput({ text: "a".repeat(700), list: Array.from({ length: 30 }, (_, i) => i), deep: { a: { b: { c: { d: { e: 1 } } } } }, deepList: [[[[[[1, 2]]]]]] }) as Record<string, unknown>;
    expect(out.text).toBe("a".repeat(500) + "… (200 more characters)");
    expect(out.list).toEqual([...Array.from({ length: 25 }, (_, i) => i), "… 5 more"]);
    expect(out.deep).toEqual({ a: { b: { c: { d: "{…}" } } } });
    expect(out.deepList).toEqual([[[["[1 items]"]]]]);
    expect(cleanOutput("x".repeat(500))).toBe("x".repeat(500));
  });
});

describe("result shapes", () => {
  it("gives a decision's detail with web links only and its link form", () => {
    const d = decision({
      detail: "x".repeat(2100),
      facts: Array.from({ length: 35 }, (_, i) => ({ label: `f${i}`, value: "v".repeat(301) })),
      links: [
        { label: "run", url: "https://example.com/run" },
        { label: "file", url: "file:///etc/passwd" },
        { label: "js", url: "javascript:alert(1)" },
      ],
    });
    const detail = decisionDetail(d);
    expect(detail.detail).toHaveLength(2001);
    expect(detail.facts).toHaveLength(30);
    expect(detail.facts[0].value).toBe("v".repeat(300) + "…");
    expect(detail.links).toEqual([{ label: "run", url: "https://example.com/run" }]);
    expect(detail.what_each_choice_does).toEqual([
      { choice: "Approve", effect: "Sends the invoices." },
      { choice: "reject", effect: "Stops the run." },
    ]);
    expect(detail.open_in_app).toBe("tessavel-quorvan://open/decision/0b7e3a52-7c1e-4a0e-9d7e-2f1a5c9e0001");
    expect(findDecision([d], "0B7E3A527C1E4A0E9D7E2F1A5C9E0001")).toBe(d);
  });

  it("lists coding conversations without their prefix and the agent sessions at work", () => {
    const conversation = { id: "c", title: "", mode: "chat" as const, updated_at: "t", messages: 3, preview: "p".repeat(200), user_uuid: "u" };
    const session = { id: "s", task: "Fix it", agent: "codex", status: "Running", started_at: "t" };
    const result = codingSessions(
      [
        { ...conversation, id: "c1", title: "Code · Fix the login" },
        { ...conversation, id: "c2", title: "Lunch plans" },
        { ...conversation, id: "c3", title: "", mode: "coding" },
      ],
      [session, { ...session, id: "s2", status: "finished" }, { ...session, id: "s3", status: "agent is STARTING" }],
      undefined,
    );
    expect(result.coding_sessions.map((c) => [c.id, c.title])).toEqual([
      ["c1", "Fix the login"],
      ["c3", "Coding session"],
    ]);
    expect(result.coding_sessions[0].preview).toBe("p".repeat(160) + "…");
    expect(result.agent_sessions_running.map((s) => s.id)).toEqual(["s", "s3"]);
    expect(codingSessions([], [session, session], 1).agent_sessions_running).toHaveLength(1);
  });

  it("lists each app once and the sites that belong to no listed app", () => {
    const entries = appEntries(
      [{ id: "a1", name: "Portal", kind: "internal", url: null, description: "" }],
      [
        { id: "s1", name: "Portal site", url: "https://portal.example", app_id: "a1" },
        { id: "s2", name: "Docs", url: "https://docs.example", app_id: null },
        { id: "s3", name: "Old", url: "https://old.example", app_id: "gone" },
      ],
    );
    expect(entries).toEqual([
      { id: "a1", name: "Portal", kind: "internal", url: "https://portal.example", app_id: "a1", site_id: "s1" },
      { id: "site:s2", name: "Docs", kind: "site", url: "https://docs.example", app_id: null, site_id: "s2" },
      { id: "site:s3", name: "Old", kind: "site", url: "https://old.example", app_id: "gone", site_id: "s3" },
    ]);
  });
});

describe("computer-tool refusals", () => {
  const open = { signedIn: true, enabled: true, granted: true, toolAllowed: true, platform: "macos" };
  it.each([
    [{ ...open, signedIn: false, enabled: false }, texts.signInForComputer],
    [{ ...open, enabled: false, granted: false }, texts.computerOff],
    [{ ...open, granted: false, toolAllowed: false }, texts.toolNotAllowed],
    [{ ...open, toolAllowed: false, platform: "other" }, texts.computerNotAllowed],
    [{ ...open, platform: "other" }, texts.computerUnavailable],
    [open, null],
  ])("%j → %s", (check, expected) => {
    expect(computerRefusal("computer_click", check)).toBe(expected);
  });
});
