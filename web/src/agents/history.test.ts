import { describe, expect, test } from "vitest";
import { FakeClock } from "../test/fake_clock";
import {
  boundSession,
  cutMiddle,
  cutNotice,
  exportFileName,
  historyFull,
  historyStorageKey,
  HistoryStore,
  lastPrompt,
  newerHistory,
  parseHistory,
  searchSessions,
  transcriptMarkdown,
  unreadableHistory,
  unreadableStorageKey,
  type HistoryLimits,
} from "./history";
import { emptyQueue, type PromptQueue } from "./queue";
import { transcriptOf, type Item, type SavedSession, type Session } from "./state";

const cursor = { id: "cursor", label: "Cursor", installed: true, launchable: true };

function session(handle: string, items: Item[], more: Partial<Session> = {}): Session {
  return {
    handle,
    engine: cursor,
    cwd: `/home/ada/${handle}`,
    status: "ready",
    sessionId: "s",
    agentName: "Test Agent",
    modes: [],
    mode: null,
    items: transcriptOf(items),
    error: null,
    startedAt: Date.UTC(2026, 0, 15, 8, 0, 0),
    exitCode: null,
    stderrTail: "",
    queue: emptyQueue,
    ...more,
  };
}

// Local storage as the page has it, counting writes; `room` makes it full beyond that many characters.
class MemoryStorage {
  readonly values = new Map<string, string>();
  writes = 0;
  constructor(public room = Infinity) {}
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (value.length > this.room) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.writes++;
    this.values.set(key, value);
  }
}

const queueOf = (...texts: string[]): PromptQueue => ({ ...emptyQueue, prompts: texts.map((text, i) => ({ id: i + 1, text })) });

const said: Item[] = [
  { kind: "user", text: "Fix the flaky build" },
  { kind: "agent", text: "Looking at **CMakeLists.txt**" },
  { kind: "tool", id: "t1", title: "Read CMakeLists.txt", toolKind: "read", status: "completed", detail: "project(x)", locations: ["/home/ada/a/CMakeLists.txt"] },
];

describe("history store across a restart", () => {
  test("changes are written at most once per delay, and a new run reads them back", () => {
    const storage = new MemoryStorage();
    const clock = new FakeClock();
    const store = new HistoryStore(storage, clock);
    store.load();
    let s = session("a", said.slice(0, 1));
    for (let i = 0; i < 500; i++) {
      s = { ...s, items: transcriptOf([...said.slice(0, 1), { kind: "agent", text: "x".repeat(i + 1) }]) };
      store.track(s);
      clock.advance(3);
    }
    // 1.5 s of a busy agent and nothing written yet; one write when the delay runs out.
    expect(storage.writes).toBe(0);
    clock.advance(2000);
    expect(storage.writes).toBe(1);
    store.track(session("b", said, { startedAt: s.startedAt + 60_000, status: "working" }));
    clock.advance(2000);
    expect(storage.writes).toBe(2);

    // The program restarts: a new store over the same storage.
    const later = new HistoryStore(storage, new FakeClock(clock.now() + 3_600_000));
    later.load();
    const sessions = later.sessions();
    expect(sessions.map((x) => x.id)).toEqual(["b", "a"]);
    expect(sessions[0]).toMatchObject({ engine: { id: "cursor", label: "Cursor" }, cwd: "/home/ada/b", agentName: "Test Agent", items: said });
    expect(sessions[1].items[1]).toEqual({ kind: "agent", text: "x".repeat(500) });
    // Sessions that ran when the program closed were cut off, at their last write.
    expect(sessions[0].status).toBe("interrupted");
    expect(sessions[0].endedAt).toBe(sessions[0].updatedAt);
    expect(later.problem).toBeNull();
  });

  test("an end is written at once with its time, and a deleted session is gone after a restart", () => {
    const storage = new MemoryStorage();
    const clock = new FakeClock();
    const store = new HistoryStore(storage, clock);
    store.track(session("a", said));
    store.track(session("b", said, { status: "failed", error: "Cursor stopped: crashed" }));
    expect(storage.writes).toBe(1);
    const failed = new HistoryStore(storage, clock).sessions().find((x) => x.id === "b")!;
    expect(failed).toMatchObject({ status: "failed", error: "Cursor stopped: crashed", endedAt: clock.now() });

    store.delete("a");
    const after = new HistoryStore(storage, clock);
    after.load();
    expect(after.sessions().map((x) => x.id)).toEqual(["b"]);
  });

  test.each<{ name: string; stored: string | null; ids: string[]; problem: string | null }>([
    { name: "nothing stored", stored: null, ids: [], problem: null },
    { name: "text that is not JSON", stored: '{"version":1,"sessions":[{"id":', ids: [], problem: unreadableHistory },
    { name: "JSON of another shape", stored: '[{"id":"a"}]', ids: [], problem: unreadableHistory },
    { name: "sessions that are not a list", stored: '{"version":1,"sessions":{}}', ids: [], problem: unreadableHistory },
    {
      name: "broken entries among good ones are left out alone",
      stored: JSON.stringify({
        version: 1,
        sessions: [
          { id: "good", engine: { id: "cursor" }, cwd: "/p", startedAt: 5, items: [{ kind: "user", text: "hi" }, { kind: "video" }, { kind: "agent" }, 7] },
          { id: "no-engine", cwd: "/p", startedAt: 4 },
          { id: "", engine: { id: "cursor" }, cwd: "/p", startedAt: 3 },
          { id: "bad-time", engine: { id: "cursor" }, cwd: "/p", startedAt: "yesterday" },
          { id: "good", engine: { id: "cursor" }, cwd: "/p", startedAt: 2 },
          null,
        ],
      }),
      ids: ["good"],
      problem: null,
    },
  ])("reading $name", ({ stored, ids, problem }) => {
    const read = parseHistory(stored);
    expect(read.sessions.map((s) => s.id)).toEqual(ids);
    expect(read.problem).toBe(problem);
  });

  test("an entry of few members reads with defaults; unknown items drop and the rest stay", () => {
    const [saved] = parseHistory(
      JSON.stringify({
        version: 1,
        sessions: [{ id: "a", engine: { id: "cursor" }, cwd: "/p", startedAt: 5, status: "working", items: [{ kind: "user", text: "hi" }, { kind: "video" }, { kind: "notice", text: "n", tone: "loud" }] }],
      }),
    ).sessions;
    expect(saved).toEqual({
      id: "a",
      engine: { id: "cursor", label: "cursor" },
      cwd: "/p",
      agentName: null,
      status: "interrupted",
      error: null,
      startedAt: 5,
      endedAt: 5,
      updatedAt: 5,
      queued: [],
      items: [
        { kind: "user", text: "hi" },
        { kind: "notice", text: "n", tone: "muted" },
      ],
    });
  });

  test.each<{ name: string; at: Partial<Session>; status: string; queued: string[] }>([
    { name: "mid-turn, prompts waiting", at: { status: "working", queue: queueOf("Then the tests", "And the docs") }, status: "interrupted", queued: ["Then the tests", "And the docs"] },
    { name: "still starting, a first prompt waiting", at: { status: "starting", queue: queueOf("Look around") }, status: "interrupted", queued: ["Look around"] },
    { name: "open between turns", at: { status: "ready" }, status: "interrupted", queued: [] },
    { name: "failed with prompts left", at: { status: "failed", error: "Cursor stopped: crashed", queue: queueOf("Retry") }, status: "failed", queued: ["Retry"] },
    { name: "ended", at: { status: "ended" }, status: "ended", queued: [] },
  ])("after a restart, a session $name reads as $status with its waiting prompts", ({ at, status, queued }) => {
    const storage = new MemoryStorage();
    const clock = new FakeClock();
    const store = new HistoryStore(storage, clock);
    store.track(session("a", said, at));
    // The page goes away: what waits is written then.
    store.flush();
    const restarted = new HistoryStore(storage, new FakeClock(clock.now() + 60_000)).sessions();
    expect(restarted.map((s) => [s.id, s.status, s.queued])).toEqual([["a", status, queued]]);
    expect(restarted[0].items).toEqual(said);
  });

  test("waiting prompts that are not text are left out; a long one keeps its beginning and end", () => {
    const [saved] = parseHistory(
      JSON.stringify({ version: 1, sessions: [{ id: "a", engine: { id: "cursor" }, cwd: "/p", startedAt: 5, status: "ended", queued: ["one", 7, "", null, "two"] }] }),
    ).sessions;
    expect(saved.queued).toEqual(["one", "two"]);
    const long = boundSession({ ...saved, queued: ["x".repeat(1000)] }, { sessions: 3, chars: 5_000, sessionChars: 4_000, itemChars: 100 });
    expect(long.queued[0]).toMatch(/^x{50}\n\n… 900 characters not kept …\n\nx{50}$/);
  });

  test("unreadable data is replaced by the next write; data of a newer version is shown as none and never overwritten", () => {
    const storage = new MemoryStorage();
    const clock = new FakeClock();
    storage.values.set(historyStorageKey, "garbage");
    const store = new HistoryStore(storage, clock);
    store.load();
    expect(store.problem).toBe(unreadableHistory);
    store.track(session("a", said, { status: "ended" }));
    expect(parseHistory(storage.getItem(historyStorageKey)).sessions.map((s) => s.id)).toEqual(["a"]);
    expect(storage.getItem(unreadableStorageKey)).toBe("garbage");

    const newer = JSON.stringify({ version: 2, sessions: [], future: true });
    storage.values.set(historyStorageKey, newer);
    const next = new HistoryStore(storage, clock);
    next.load();
    expect(next.problem).toBe(newerHistory);
    next.track(session("b", said, { status: "ended" }));
    next.flush();
    expect(storage.getItem(historyStorageKey)).toBe(newer);
  });
});

describe("bounds", () => {
  const small: HistoryLimits = { sessions: 3, chars: 5_000, sessionChars: 1_500, itemChars: 400 };
  const day = 86_400_000;

  test("at most so many sessions, and the oldest go first when the whole is too long", () => {
    const storage = new MemoryStorage();
    const store = new HistoryStore(storage, new FakeClock(), small);
    // Started out of order: age is by start time, not by the order of writes.
    for (const [id, age] of [["d", 1], ["a", 4], ["c", 2], ["b", 3]] as const) {
      store.track(session(id, said, { startedAt: 10 * day - age * day, status: "ended" }));
    }
    expect(new HistoryStore(storage).sessions().map((s) => s.id)).toEqual(["d", "c", "b"]);

    const long = (id: string, age: number): Session =>
      session(id, [{ kind: "agent", text: "y".repeat(350) }, { kind: "agent", text: "z".repeat(350) }], { startedAt: 10 * day - age * day, status: "ended" });
    const wide = new HistoryStore(new MemoryStorage(), new FakeClock(), { ...small, sessions: 50, chars: 2_000 });
    for (let i = 0; i < 6; i++) wide.track(long(`s${i}`, i));
    expect(wide.sessions().map((s) => s.id)).toEqual(["s0", "s1"]);
  });

  test("a long session keeps its end, cut items and a notice where its beginning was", () => {
    const items: Item[] = [{ kind: "user", text: "first" }];
    for (let i = 0; i < 20; i++) items.push({ kind: "agent", text: `reply ${i} ` + "w".repeat(80) }, { kind: "user", text: `prompt ${i}` });
    items.push({ kind: "agent", text: "b".repeat(500) + "e".repeat(500) });
    const saved = boundSession(parseHistory(JSON.stringify({ version: 1, sessions: [{ id: "a", engine: { id: "c" }, cwd: "/", startedAt: 1, items }] })).sessions[0], small);
    expect(JSON.stringify(saved).length).toBeLessThanOrEqual(small.sessionChars);
    expect(saved.items[0]).toEqual({ kind: "notice", text: cutNotice, tone: "muted" });
    expect(saved.items.at(-1)).toEqual({ kind: "agent", text: `${"b".repeat(200)}\n\n… 600 characters not kept …\n\n${"e".repeat(200)}` });
    expect(saved.items.at(-2)).toEqual({ kind: "user", text: "prompt 19" });
    expect(saved.items.some((i) => i.kind === "user" && i.text === "first")).toBe(false);
  });

  test("a long text keeps its beginning and end, and no character is cut in half", () => {
    expect(cutMiddle("😀".repeat(10), 6)).toBe("😀\n\n… 16 characters not kept …\n\n😀");
    expect(cutMiddle("short", 6)).toBe("short");
  });

  test("a full storage drops the oldest sessions until the value fits, and says so when nothing fits", () => {
    const storage = new MemoryStorage(0);
    const store = new HistoryStore(storage, new FakeClock());
    store.track(session("old", said, { startedAt: 1, status: "ended" }));
    expect(store.problem).toBe(historyFull);
    // Room for one session only.
    const probe = new MemoryStorage();
    new HistoryStore(probe, new FakeClock()).track(session("new", said, { startedAt: 2, status: "ended" }));
    storage.room = probe.getItem(historyStorageKey)!.length + 10;
    store.track(session("new", said, { startedAt: 2, status: "ended" }));
    expect(store.problem).toBeNull();
    expect(parseHistory(storage.getItem(historyStorageKey)).sessions.map((s) => s.id)).toEqual(["new"]);
  });
});

describe("finding and exporting", () => {
  const kept = (id: string, items: Item[], more: Partial<SavedSession> = {}): SavedSession => ({
    id,
    engine: { id: "cursor", label: "Cursor" },
    cwd: `/home/ada/${id}`,
    agentName: null,
    status: "ended",
    error: null,
    startedAt: 0,
    endedAt: 60_000,
    updatedAt: 60_000,
    items,
    queued: [],
    ...more,
  });
  const sessions = [
    kept("shop", [
      { kind: "user", text: "Add a Checkout button" },
      { kind: "agent", text: "Done: the button posts to /cart." },
    ]),
    kept("blog", [{ kind: "tool", id: "t", title: "Edit post.md", toolKind: "edit", status: "completed", detail: "Fixed the ÜBERSCHRIFT", locations: [] }], {
      error: "Cursor stopped: quota",
    }),
  ];

  test.each([
    ["", ["shop", "blog"]],
    ["checkout", ["shop"]],
    ["CHECKOUT button", ["shop"]],
    ["checkout   post.md", []],
    ["überschrift", ["blog"]],
    ["quota", ["blog"]],
    ["/home/ada/blog", ["blog"]],
    ["cursor", ["shop", "blog"]],
    ["nothing-like-this", []],
  ])("searching %j finds %j", (query, ids) => {
    expect(searchSessions(sessions, query).map((f) => f.session.id)).toEqual(ids);
  });

  test("a match shows where it was found", () => {
    const [found] = searchSessions(sessions, "posts");
    expect(found.excerpt).toContain("the button posts to /cart.");
  });

  test("a match is shown in context, also where lower-casing changes a text's length", () => {
    const turkish = kept("ist", [{ kind: "agent", text: "İstanbul: the PLAN is ready" }]);
    expect(searchSessions([turkish], "plan")[0].excerpt).toContain("plan is ready");
  });

  test("the export keeps every text said, tool titles and paths as they were", () => {
    const texts = ["Fix `a` <b>bold</b> & **stars**", "# not a heading\n\n1. list", "ümlaut 😀 line\r\nend"];
    const saved = kept("rt", [
      { kind: "user", text: texts[0] },
      { kind: "agent", text: texts[1] },
      { kind: "tool", id: "t", title: "Edit src/x.ts", toolKind: "edit", status: "completed", detail: texts[2], locations: ["/home/ada/rt/src/x.ts"] },
    ]);
    const markdown = transcriptMarkdown(saved, String);
    for (const text of [...texts, "Edit src/x.ts", "/home/ada/rt/src/x.ts"]) expect(markdown).toContain(text);
  });

  test("the last prompt, for a new session in the same folder", () => {
    expect(lastPrompt(sessions[0])).toBe("Add a Checkout button");
    expect(lastPrompt(sessions[1])).toBe("");
  });

  test("a transcript as Markdown: who said what, tools fenced so that no backticks inside end the fence", () => {
    const saved = kept(
      "shop",
      [
        { kind: "notice", text: cutNotice, tone: "muted" },
        { kind: "user", text: "Show me" },
        { kind: "thought", text: "look\n\nfirst" },
        { kind: "agent", text: "Here:" },
        { kind: "tool", id: "t", title: "Run tests", toolKind: "execute", status: "in_progress", detail: "```js\nok\n```", locations: ["/a.ts"] },
        { kind: "plan", entries: [{ content: "one", status: "completed" }, { content: "two", status: "pending" }] },
        { kind: "permission", requestId: 1, title: "Write a.ts", options: [], decided: "Allow" },
        { kind: "notice", text: "Stopped.", tone: "muted" },
        { kind: "user", text: "Again" },
      ],
      { agentName: "Test Agent" },
    );
    expect(transcriptMarkdown(saved, (ms) => `t${ms}`)).toBe(
      [
        "# Cursor · shop",
        "- Folder: `/home/ada/shop`\n- Agent: Test Agent\n- Started: t0\n- Ended: t60000\n- Status: Ended",
        `*${cutNotice}*`,
        "## You",
        "Show me",
        "## Test Agent",
        "> **Thought**\n>\n> look\n>\n> first",
        "Here:",
        "**Tool: Run tests** (execute, in progress)\n\n````text\n```js\nok\n```\n````\n\n- `/a.ts`",
        "**Plan**\n- [x] one\n- [ ] two",
        "**The agent asked:** Write a.ts — answered: Allow",
        "*Stopped.*",
        "## You",
        "Again",
      ].join("\n\n") + "\n",
    );
  });

  test("an interrupted session's export says so and ends with the prompts that were not sent", () => {
    const saved = kept("shop", [{ kind: "user", text: "Show me" }], { status: "interrupted", queued: ["Then this", "two\nlines"] });
    expect(transcriptMarkdown(saved, (ms) => `t${ms}`)).toBe(
      ["# Cursor · shop", "- Folder: `/home/ada/shop`\n- Agent: Cursor\n- Started: t0\n- Ended: t60000\n- Status: Interrupted", "## You", "Show me", "## Not sent", "> Then this", "> two\n> lines"].join("\n\n") + "\n",
    );
  });

  test("the export's file name is plain text", () => {
    const name = exportFileName(kept("Mein Projekt (neu)", [], { engine: { id: "claude-code", label: "Claude Code" }, startedAt: new Date(2026, 2, 4, 9, 5).getTime() }));
    expect(name).toBe("Claude-Code-Mein-Projekt-neu-2026-03-04-0905.md");
  });
});
