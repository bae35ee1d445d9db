import { describe, expect, test } from "vitest";
import {
  applyUpdate,
  blockText,
  cutText,
  emptyTranscript,
  endSession,
  exitText,
  itemsOf,
  permissionItem,
  pushItem,
  rememberFolder,
  replaceItem,
  waitingPermissions,
  stopNotice,
  transcriptOf,
  type Item,
  type Session,
} from "./state";
import { emptyQueue } from "./queue";

const chunk = (text: string, kind = "agent_message_chunk") => ({ sessionUpdate: kind, content: { type: "text", text } });
const fold = (updates: unknown[], start: Item[] = []) => itemsOf(updates.reduce(applyUpdate, transcriptOf(start)));

describe("transcript rules", () => {
  test.each([
    { name: "chunks of one kind merge", updates: [chunk("Hel"), chunk("lo")], items: [{ kind: "agent", text: "Hello" }] },
    {
      name: "a thought in between splits them",
      updates: [chunk("Hel"), chunk("hmm", "agent_thought_chunk"), chunk("lo")],
      items: [
        { kind: "agent", text: "Hel" },
        { kind: "thought", text: "hmm" },
        { kind: "agent", text: "lo" },
      ],
    },
    { name: "an empty chunk changes nothing", updates: [chunk("")], items: [] },
    {
      name: "a chunk after a user prompt starts a new agent item",
      start: [{ kind: "user", text: "hi" }] as Item[],
      updates: [chunk("yo")],
      items: [
        { kind: "user", text: "hi" },
        { kind: "agent", text: "yo" },
      ],
    },
    {
      name: "a tool call with defaults, content texts and locations",
      updates: [
        {
          sessionUpdate: "tool_call",
          toolCallId: "t1",
          content: [
            { type: "content", content: { type: "text", text: "reading" } },
            { type: "diff", path: "/p/a.ts", oldText: "", newText: "x" },
            { type: "content", content: { type: "image", data: "" } },
            { type: "content", content: { type: "resource_link", name: "", uri: "file:///p/b" } },
          ],
          locations: [{ path: "/p/a.ts", line: 3 }, { path: "" }, {}],
        },
      ],
      items: [
        {
          kind: "tool",
          id: "t1",
          title: "Tool",
          toolKind: "other",
          status: "pending",
          detail: "reading\nEdited /p/a.ts\nfile:///p/b",
          locations: ["/p/a.ts"],
        },
      ],
    },
    {
      name: "a tool call update changes what it names and keeps an old detail over an empty one",
      updates: [
        { sessionUpdate: "tool_call", toolCallId: "t1", title: "Read", kind: "read", content: [{ type: "content", content: { type: "text", text: "a" } }] },
        chunk("between"),
        { sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed", content: [], locations: [{ path: "/x" }] },
      ],
      items: [
        { kind: "tool", id: "t1", title: "Read", toolKind: "read", status: "completed", detail: "a", locations: ["/x"] },
        { kind: "agent", text: "between" },
      ],
    },
    {
      name: "an update for an unknown tool id changes nothing",
      updates: [{ sessionUpdate: "tool_call", toolCallId: "t1" }, { sessionUpdate: "tool_call_update", toolCallId: "t9", status: "failed" }],
      items: [{ kind: "tool", id: "t1", title: "Tool", toolKind: "other", status: "pending", detail: "", locations: [] }],
    },
    {
      name: "a second tool call with the same id replaces the first",
      updates: [{ sessionUpdate: "tool_call", toolCallId: "t1", title: "A" }, chunk("x"), { sessionUpdate: "tool_call", toolCallId: "t1", title: "B" }],
      items: [
        { kind: "tool", id: "t1", title: "B", toolKind: "other", status: "pending", detail: "", locations: [] },
        { kind: "agent", text: "x" },
      ],
    },
    {
      name: "a plan replaces the last plan",
      updates: [
        { sessionUpdate: "plan", entries: [{ content: "a", status: "pending", priority: "high" }] },
        chunk("x"),
        { sessionUpdate: "plan", entries: [{ content: "a", status: "completed" }, { content: "b", status: "pending" }] },
      ],
      items: [
        { kind: "plan", entries: [{ content: "a", status: "completed" }, { content: "b", status: "pending" }] },
        { kind: "agent", text: "x" },
      ],
    },
    { name: "unknown updates and junk change nothing", updates: [{ sessionUpdate: "available_commands_update" }, null, 7, "x"], items: [] },
  ])("$name", ({ updates, items, start }) => {
    expect(fold(updates, start)).toEqual(items);
  });

  test("a tool's detail is cut to 4000 characters without splitting a character", () => {
    const long = "é".repeat(3999) + "😀" + "tail";
    const [tool] = fold([{ sessionUpdate: "tool_call", toolCallId: "t", content: [{ type: "content", content: { type: "text", text: long } }] }]);
    expect(tool.kind === "tool" && tool.detail).toBe("é".repeat(3999) + "😀");
    expect(cutText("😀😀", 1)).toBe("😀");
  });

  test.each([
    [{ type: "text", text: "t" }, "t"],
    [{ type: "content", content: { type: "text", text: "inner" } }, "inner"],
    [{ type: "diff", path: "/a" }, "Edited /a"],
    [{ type: "resource_link", name: "n", uri: "u" }, "n"],
    [{ type: "resource_link", name: "", uri: "u" }, "u"],
    [{ type: "image", data: "x" }, ""],
    [null, ""],
  ])("the text of %j is %j", (block, text) => {
    expect(blockText(block)).toBe(text);
  });

  test("blocks are shared between versions, and replacing an item copies only its block", () => {
    let t = emptyTranscript;
    for (let i = 0; i < 300; i++) t = pushItem(t, { kind: "user", text: String(i) });
    const next = replaceItem(t, 299, { kind: "user", text: "last" });
    expect(next.blocks[0]).toBe(t.blocks[0]);
    expect(next.blocks[1]).toBe(t.blocks[1]);
    expect(next.blocks[2]).not.toBe(t.blocks[2]);
    expect(itemsOf(t)[299]).toEqual({ kind: "user", text: "299" });
    expect(itemsOf(next).map((i) => (i.kind === "user" ? i.text : ""))).toEqual([...Array(299).keys()].map(String).concat("last"));
  });
});

describe("ends", () => {
  test.each([
    ["cancelled", "Stopped."],
    ["max_tokens", "Stopped: reply too long."],
    ["max_turn_requests", "Stopped: too many steps."],
    ["refusal", "The agent declined."],
    ["odd", "Stopped (odd)."],
    ["end_turn", null],
  ])("stop reason %s gives %j", (reason, notice) => {
    expect(stopNotice(reason)).toBe(notice);
  });

  const notSignedIn = "Cursor isn’t signed in on this computer. Sign in with its own app or CLI, then start again.";
  test.each([
    ["Please run LOGIN first\n", notSignedIn],
    ["error: 401 Unauthorized request", notSignedIn],
    ["you are not logged in", notSignedIn],
    ["a\n\nb\n  \nc\nd\n", "Cursor stopped: b · c · d"],
    ["only one", "Cursor stopped: only one"],
    ["", "Cursor stopped before it was ready."],
    ["\n \n", "Cursor stopped before it was ready."],
  ])("the tail %j reads %j", (tail, text) => {
    expect(exitText("Cursor", tail)).toBe(text);
  });

  const session = (status: Session["status"]): Session => ({
    handle: "h",
    engine: { id: "cursor", label: "Cursor", installed: true, launchable: true },
    cwd: "/p",
    status,
    sessionId: null,
    agentName: null,
    modes: [],
    mode: null,
    items: emptyTranscript,
    error: null,
    startedAt: 0,
    exitCode: null,
    stderrTail: "",
    queue: emptyQueue,
  });

  test.each([
    { from: "starting", code: 0, status: "failed", error: "Cursor stopped before it was ready." },
    { from: "ready", code: 0, status: "ended", error: null },
    { from: "working", code: null, status: "ended", error: null },
    { from: "ready", code: 1, status: "failed", error: "Cursor stopped before it was ready." },
    { from: "ended", code: 1, status: "ended", error: null },
    { from: "failed", code: 0, status: "failed", error: "Cursor stopped before it was ready." },
  ] as const)("an exit with code $code from $from leaves $status", ({ from, code, status, error }) => {
    const ended = endSession(session(from), code, "");
    expect([ended.status, ended.error]).toEqual([status, error]);
  });
});

test("waiting permissions count undecided requests of sessions that can still answer", () => {
  const asks = transcriptOf([
    permissionItem(1, { toolCall: { title: "a" }, options: [] }),
    { ...permissionItem(2, {}), decided: "Allow" },
    permissionItem(3, {}),
  ]);
  const base = { engine: { id: "c", label: "C", installed: true, launchable: true }, cwd: "/", sessionId: "s", agentName: null };
  const rest = { modes: [], mode: null, error: null, startedAt: 0, exitCode: null, stderrTail: "", items: asks, queue: emptyQueue };
  const sessions: Session[] = (["ready", "working", "ended", "failed", "starting"] as const).map((status, i) => ({
    ...base,
    ...rest,
    handle: String(i),
    status,
  }));
  expect(waitingPermissions(sessions)).toBe(4);
  expect(waitingPermissions([{ ...sessions[0], items: pushItem(emptyTranscript, { kind: "user", text: "x" }) }])).toBe(0);
});

test("recent folders keep the newest first, once each, at most five", () => {
  let folders: string[] = [];
  for (const f of ["/a", "/b", "/a", "/c", "/d", "/e", "/f"]) folders = rememberFolder(folders, f);
  expect(folders).toEqual(["/f", "/e", "/d", "/c", "/a"]);
});
