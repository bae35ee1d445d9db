import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeClock } from "../test/fake_clock";
import { FakeHost } from "../test/fake_host";
import { AgentClient } from "./client";
import { historyKeyOf, historyStorageKey } from "./history";
import { heldAfterCancel } from "./queue";
import { itemsOf, pendingPermissions } from "./state";

const cursor = { id: "cursor", label: "Cursor", installed: true, launchable: true };
const settle = () => new Promise((r) => setTimeout(r, 0));

type Message = { jsonrpc: string; id?: number | string; method?: string; params?: any; result?: any; error?: any };

// A fake host whose agents answer the handshake by themselves unless told otherwise.
function setup(options: { handshake?: boolean; focus?: boolean; storage?: Storage; clock?: FakeClock } = {}) {
  const host = new FakeHost();
  let handles = 0;
  host.on("acp_start", () => `h${++handles}`);
  host.on("acp_stop", () => null);
  host.on("notify", () => null);
  const sent: { handle: string; message: Message }[] = [];
  host.on("acp_send", ({ handle, message }) => {
    const m = message as Message;
    sent.push({ handle, message: m });
    if (options.handshake !== false && m.method === "initialize") {
      reply(handle, m.id!, { protocolVersion: 1, agentInfo: { name: "test-agent", title: "Test Agent" } });
    }
    if (options.handshake !== false && m.method === "session/new") {
      reply(handle, m.id!, {
        sessionId: `s-${handle}`,
        modes: { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }, { id: "code" }] },
      });
    }
    return null;
  });
  host.install();
  const reply = (handle: string, id: number | string, result: unknown) =>
    setTimeout(() => host.emit("acp://message", { handle, message: { jsonrpc: "2.0", id, result } }));
  const client = new AgentClient({
    hasFocus: () => options.focus ?? true,
    inDesktop: () => true,
    now: options.clock ? () => options.clock!.now() : () => 1000,
    storage: options.storage ?? null,
    clock: options.clock,
  });
  client.setPerson("ada");
  const message = (handle: string, message: unknown) => host.emit("acp://message", { handle, message });
  const update = (handle: string, update: unknown) =>
    message(handle, { jsonrpc: "2.0", method: "session/update", params: { sessionId: `s-${handle}`, update } });
  const requests = (method: string) => sent.filter((s) => s.message.method === method);
  return { host, client, sent, message, update, requests, reply };
}

let fixture: ReturnType<typeof setup>;
afterEach(() => {
  fixture?.client.dispose();
  vi.unstubAllGlobals();
});

describe("start", () => {
  test("the handshake opens the session and reads the agent's name and modes", async () => {
    fixture = setup();
    const { client, host, sent } = fixture;
    const handle = await client.start(cursor, "/home/ada/p");
    expect(handle).toBe("h1");
    expect(host.argsOf("acp_start")).toEqual([{ engine: "cursor", cwd: "/home/ada/p" }]);
    expect(sent.map((s) => s.message)).toEqual([
      {
        jsonrpc: "2.0",
        id: 1,
        method: "initialize",
        params: {
          protocolVersion: 1,
          clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
          clientInfo: { name: "tessavel-quorvan", title: "Tessavel Quorvan", version: "0.1.0" },
        },
      },
      { jsonrpc: "2.0", id: 2, method: "session/new", params: { cwd: "/home/ada/p", mcpServers: [] } },
    ]);
    const session = client.session(handle)!;
    expect(session).toMatchObject({
      status: "ready",
      sessionId: "s-h1",
      agentName: "Test Agent",
      modes: [
        { id: "ask", name: "Ask" },
        { id: "code", name: "code" },
      ],
      mode: "ask",
      startedAt: 1000,
      cwd: "/home/ada/p",
    });
  });

  test("a refused start creates no session and passes the host's sentence on", async () => {
    fixture = setup();
    fixture.host.on("acp_start", () => {
      throw new Error("That folder doesn't exist.");
    });
    await expect(fixture.client.start(cursor, "/nope")).rejects.toThrow("That folder doesn't exist.");
    expect(fixture.client.state.sessions).toEqual([]);
  });

  test("an agent that answers the handshake with an error fails the session and is stopped", async () => {
    fixture = setup({ handshake: false });
    const { client, sent, message, host } = fixture;
    const started = client.start(cursor, "/p");
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    message("h1", { jsonrpc: "2.0", id: 1, error: { code: -32000, message: "Authentication required" } });
    await started;
    expect(client.session("h1")).toMatchObject({ status: "failed", error: "Authentication required" });
    expect(host.argsOf("acp_stop")).toEqual([{ handle: "h1" }]);
  });

  test("an agent that exits while starting fails with the exit text, which the handshake keeps", async () => {
    fixture = setup({ handshake: false });
    const { client, sent, host } = fixture;
    const started = client.start(cursor, "/p");
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    host.emit("acp://exit", { handle: "h1", code: 0, stderr_tail: "" });
    await started;
    expect(client.session("h1")).toMatchObject({ status: "failed", error: "Cursor stopped before it was ready.", exitCode: 0 });
  });

  test("an agent that ends before its start is answered still explains itself", async () => {
    fixture = setup({ handshake: false });
    const { client, host } = fixture;
    host.on("acp_start", () => {
      host.emit("acp://exit", { handle: "h1", code: 3, stderr_tail: "Error: not logged in" });
      return "h1";
    });
    host.on("acp_send", () => {
      throw new Error("This session has ended.");
    });
    await client.start(cursor, "/p");
    expect(client.session("h1")).toMatchObject({
      status: "failed",
      error: "Cursor isn’t signed in on this computer. Sign in with its own app or CLI, then start again.",
      exitCode: 3,
      stderrTail: "Error: not logged in",
    });
  });

  test.each([
    ["Error: please run `cursor-agent login`", 1, "Cursor isn’t signed in on this computer. Sign in with its own app or CLI, then start again."],
    ["POST /v1/session 401 Unauthorized", 1, "Cursor isn’t signed in on this computer. Sign in with its own app or CLI, then start again."],
    ["warming up\ncrashed\n\nat line 3\nbye", 2, "Cursor stopped: crashed · at line 3 · bye"],
  ])("an exit with tail %j and code %i after the handshake fails the session", async (tail, code, text) => {
    fixture = setup();
    const { client, host } = fixture;
    await client.start(cursor, "/p");
    host.emit("acp://exit", { handle: "h1", code, stderr_tail: tail });
    expect(client.session("h1")).toMatchObject({ status: "failed", error: text, stderrTail: tail, exitCode: code });
  });
});

describe("requests and answers", () => {
  test("ids come from one counter and answers are matched by handle and id across sessions", async () => {
    fixture = setup();
    const { client, requests, message } = fixture;
    await client.start(cursor, "/a");
    await client.start(cursor, "/b");
    const first = client.prompt("h1", "one");
    const second = client.prompt("h2", "two");
    await vi.waitFor(() => expect(requests("session/prompt")).toHaveLength(2));
    const [p1, p2] = requests("session/prompt");
    expect([p1.handle, p1.message.id, p2.handle, p2.message.id]).toEqual(["h1", 5, "h2", 6]);
    // An answer with the other session's id, or on the wrong handle, completes nothing.
    message("h1", { jsonrpc: "2.0", id: 6, result: { stopReason: "max_tokens" } });
    message("h2", { jsonrpc: "2.0", id: 5, result: { stopReason: "max_tokens" } });
    await settle();
    expect(client.session("h1")!.status).toBe("working");
    expect(client.session("h2")!.status).toBe("working");
    message("h2", { jsonrpc: "2.0", id: 6, result: { stopReason: "refusal" } });
    message("h1", { jsonrpc: "2.0", id: 5, result: { stopReason: "max_tokens" } });
    await Promise.all([first, second]);
    expect(itemsOf(client.session("h1")!.items)).toEqual([
      { kind: "user", text: "one" },
      { kind: "notice", text: "Stopped: reply too long.", tone: "muted" },
    ]);
    expect(client.session("h1")!.status).toBe("ready");
    expect(itemsOf(client.session("h2")!.items)[1]).toEqual({ kind: "notice", text: "The agent declined.", tone: "muted" });
  });

  test("an agent's error to a prompt is a danger notice and the session stays usable", async () => {
    fixture = setup();
    const { client, requests, message } = fixture;
    await client.start(cursor, "/a");
    const turn = client.prompt("h1", "go");
    await vi.waitFor(() => expect(requests("session/prompt")).toHaveLength(1));
    message("h1", { jsonrpc: "2.0", id: 3, error: { code: -32603 } });
    await turn;
    expect(client.session("h1")!.status).toBe("ready");
    expect(itemsOf(client.session("h1")!.items)[1]).toEqual({ kind: "notice", text: "request failed", tone: "danger" });
  });

  test("an exit fails that session's outstanding requests only", async () => {
    fixture = setup();
    const { client, requests, host, message } = fixture;
    await client.start(cursor, "/a");
    await client.start(cursor, "/b");
    const first = client.prompt("h1", "one");
    const second = client.prompt("h2", "two");
    await vi.waitFor(() => expect(requests("session/prompt")).toHaveLength(2));
    host.emit("acp://exit", { handle: "h1", code: null, stderr_tail: "" });
    await first;
    expect(client.session("h1")!.status).toBe("ended");
    expect(itemsOf(client.session("h1")!.items)[1]).toEqual({ kind: "notice", text: "The agent stopped.", tone: "danger" });
    message("h2", { jsonrpc: "2.0", id: 6, result: {} });
    await second;
    expect(itemsOf(client.session("h2")!.items)).toEqual([{ kind: "user", text: "two" }]);
  });

  test("a failed send forgets the request and reports the host's sentence", async () => {
    fixture = setup();
    const { client, host } = fixture;
    await client.start(cursor, "/a");
    host.on("acp_send", () => {
      throw new Error("This session has ended.");
    });
    await client.prompt("h1", "hello");
    expect(itemsOf(client.session("h1")!.items)[1]).toEqual({ kind: "notice", text: "This session has ended.", tone: "danger" });
  });

  test("a request for a method the client does not serve gets -32601; notifications and file notices are ignored", async () => {
    fixture = setup();
    const { client, sent, message } = fixture;
    await client.start(cursor, "/a");
    const before = client.state;
    message("h1", { jsonrpc: "2.0", id: "t-7", method: "terminal/create", params: { command: "ls" } });
    message("h1", { jsonrpc: "2.0", method: "something/else", params: {} });
    message("h1", { jsonrpc: "2.0", method: "_quorvan/fs", params: { request: {}, ok: true } });
    message("h1", [1, 2]);
    await vi.waitFor(() => expect(sent).toHaveLength(3));
    expect(sent[2]).toEqual({
      handle: "h1",
      message: {
        jsonrpc: "2.0",
        id: "t-7",
        error: { code: -32601, message: "terminal/create is not supported by Tessavel Quorvan" },
      },
    });
    expect(client.state).toBe(before);
  });
});

describe("the session's turn", () => {
  beforeEach(() => {
    fixture = setup({ focus: false });
  });

  test("updates, a permission request and its answer, then the notification of the end", async () => {
    const { client, requests, message, update, host, sent } = fixture;
    await client.start(cursor, "/a");
    const seen: number[] = [];
    client.subscribe((state) => seen.push(state.sessions[0].items.length));
    const turn = client.prompt("h1", "x".repeat(100));
    await vi.waitFor(() => expect(requests("session/prompt")).toHaveLength(1));
    expect(requests("session/prompt")[0].message.params).toEqual({ sessionId: "s-h1", prompt: [{ type: "text", text: "x".repeat(100) }] });
    update("h1", { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Hel" } });
    update("h1", { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "lo" } });
    update("h1", { sessionUpdate: "current_mode_update", currentModeId: "code" });
    message("h1", {
      jsonrpc: "2.0",
      id: 0,
      method: "session/request_permission",
      params: {
        sessionId: "s-h1",
        toolCall: { toolCallId: "t1", title: "Write notes.txt" },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      },
    });
    const session = client.session("h1")!;
    expect(session.mode).toBe("code");
    expect(pendingPermissions(session.items)).toBe(1);
    expect(itemsOf(session.items).slice(1)).toEqual([
      { kind: "agent", text: "Hello" },
      {
        kind: "permission",
        requestId: 0,
        title: "Write notes.txt",
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
        decided: null,
      },
    ]);
    expect(host.argsOf("notify")).toEqual([{ id: "acp:h1", title: "Cursor needs your OK", body: "Write notes.txt" }]);

    await client.answer("h1", 0, { optionId: "allow", name: "Allow", kind: "allow_once" });
    expect(sent.at(-1)!.message).toEqual({ jsonrpc: "2.0", id: 0, result: { outcome: { outcome: "selected", optionId: "allow" } } });
    expect(pendingPermissions(client.session("h1")!.items)).toBe(0);
    expect(itemsOf(client.session("h1")!.items)[2]).toMatchObject({ decided: "Allow" });

    message("h1", { jsonrpc: "2.0", id: 1, method: "session/request_permission", params: { options: [] } });
    await client.answer("h1", 1, null);
    expect(sent.at(-1)!.message).toEqual({ jsonrpc: "2.0", id: 1, result: { outcome: { outcome: "cancelled" } } });
    expect(itemsOf(client.session("h1")!.items)[3]).toMatchObject({ title: "The agent wants to use a tool", decided: "Cancelled" });

    message("h1", { jsonrpc: "2.0", id: 3, result: {} });
    await turn;
    expect(client.session("h1")!.status).toBe("ready");
    expect(host.argsOf("notify").at(-1)).toEqual({ id: "acp:h1", title: "Cursor finished", body: "x".repeat(80) });
    expect(seen[0]).toBe(1);
  });

  test("cancel sends the notification and cancels open permissions; the turn ends with the agent's answer", async () => {
    const { client, requests, message, sent } = fixture;
    await client.start(cursor, "/a");
    const turn = client.prompt("h1", "go");
    await vi.waitFor(() => expect(requests("session/prompt")).toHaveLength(1));
    message("h1", { jsonrpc: "2.0", id: 0, method: "session/request_permission", params: { options: [] } });
    await client.cancel("h1");
    expect(sent.slice(-2).map((s) => s.message)).toEqual([
      { jsonrpc: "2.0", method: "session/cancel", params: { sessionId: "s-h1" } },
      { jsonrpc: "2.0", id: 0, result: { outcome: { outcome: "cancelled" } } },
    ]);
    expect(pendingPermissions(client.session("h1")!.items)).toBe(0);
    message("h1", { jsonrpc: "2.0", id: 3, result: { stopReason: "cancelled" } });
    await turn;
    expect(itemsOf(client.session("h1")!.items).at(-1)).toEqual({ kind: "notice", text: "Stopped.", tone: "muted" });
  });

  test("a mode change sets the mode on success and warns on failure", async () => {
    const { client, requests, message } = fixture;
    await client.start(cursor, "/a");
    const ok = client.setMode("h1", "code");
    await vi.waitFor(() => expect(requests("session/set_mode")).toHaveLength(1));
    expect(requests("session/set_mode")[0].message.params).toEqual({ sessionId: "s-h1", modeId: "code" });
    message("h1", { jsonrpc: "2.0", id: 3, result: null });
    await ok;
    expect(client.session("h1")!.mode).toBe("code");
    const bad = client.setMode("h1", "yolo");
    await vi.waitFor(() => expect(requests("session/set_mode")).toHaveLength(2));
    message("h1", { jsonrpc: "2.0", id: 4, error: { code: -32602, message: "no such mode" } });
    await bad;
    expect(client.session("h1")!.mode).toBe("code");
    expect(itemsOf(client.session("h1")!.items).at(-1)).toEqual({ kind: "notice", text: "Couldn’t change mode: no such mode", tone: "warning" });
  });

  test("stop ends the session and keeps it; remove drops it", async () => {
    const { client, host } = fixture;
    await client.start(cursor, "/a");
    await client.start(cursor, "/b");
    expect(client.state.sessions.map((s) => s.handle)).toEqual(["h2", "h1"]);
    await client.stop("h1");
    expect(client.session("h1")!.status).toBe("ended");
    host.emit("acp://exit", { handle: "h1", code: 137, stderr_tail: "killed" });
    expect(client.session("h1")!.status).toBe("ended");
    await client.remove("h1");
    expect(client.state.sessions.map((s) => s.handle)).toEqual(["h2"]);
    expect(host.argsOf("acp_stop")).toEqual([{ handle: "h1" }, { handle: "h1" }]);
  });
});

test("engines load only in the desktop program, and a failure keeps the list", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [cursor]);
  host.install();
  const outside = new AgentClient({ inDesktop: () => false, storage: null });
  await outside.loadEngines();
  expect(outside.state.engines).toEqual([]);
  const inside = new AgentClient({ inDesktop: () => true, storage: null });
  await inside.loadEngines();
  expect(inside.state.engines).toEqual([cursor]);
  host.on("acp_engines", () => {
    throw new Error("busy");
  });
  await inside.loadEngines();
  expect(inside.state.engines).toEqual([cursor]);
  vi.unstubAllGlobals();
});

describe("prompts written while the agent works", () => {
  const prompts = () => fixture.requests("session/prompt").map((r) => r.message.params.prompt[0].text);
  const queued = () => fixture.client.session("h1")!.queue.prompts.map((p) => p.text);
  const endTurn = (stopReason = "end_turn") => {
    const last = fixture.requests("session/prompt").at(-1)!;
    fixture.message("h1", { jsonrpc: "2.0", id: last.message.id!, result: { stopReason } });
  };

  test("wait in order, go one per turn as the person left them: changed, dropped, or still being changed", async () => {
    fixture = setup();
    const { client } = fixture;
    await client.start(cursor, "/a");
    void client.prompt("h1", "one");
    await vi.waitFor(() => expect(prompts()).toEqual(["one"]));
    for (const text of ["two", "three", "four", "five"]) await client.prompt("h1", text);
    expect(queued()).toEqual(["two", "three", "four", "five"]);
    const [two, three, , five] = client.session("h1")!.queue.prompts;
    client.editQueued("h1", two.id);
    client.saveQueued("h1", two.id, "two, changed");
    client.dropQueued("h1", three.id);
    client.editQueued("h1", five.id);

    endTurn();
    await vi.waitFor(() => expect(prompts()).toEqual(["one", "two, changed"]));
    expect(queued()).toEqual(["four", "five"]);
    endTurn();
    await vi.waitFor(() => expect(prompts()).toEqual(["one", "two, changed", "four"]));
    // The last one is still being changed when its turn comes: it waits for the person.
    endTurn();
    await settle();
    expect(client.session("h1")!.status).toBe("ready");
    expect(prompts()).toHaveLength(3);
    client.saveQueued("h1", five.id, "five, changed");
    await vi.waitFor(() => expect(prompts().at(-1)).toBe("five, changed"));
    expect(queued()).toEqual([]);
    expect(
      itemsOf(client.session("h1")!.items)
        .filter((i) => i.kind === "user")
        .map((i) => (i.kind === "user" ? i.text : "")),
    ).toEqual(["one", "two, changed", "four", "five, changed"]);
  });

  test("a cancelled turn holds the queue until the person sends on; a prompt written during the start goes once ready", async () => {
    fixture = setup({ handshake: false });
    const { client, sent, reply } = fixture;
    const started = client.start(cursor, "/a");
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    await client.prompt("h1", "early");
    expect(queued()).toEqual(["early"]);
    reply("h1", 1, {});
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    reply("h1", 2, { sessionId: "s-h1" });
    await started;
    await vi.waitFor(() => expect(prompts()).toEqual(["early"]));

    await client.prompt("h1", "next");
    await client.cancel("h1");
    endTurn("cancelled");
    await settle();
    expect(client.session("h1")).toMatchObject({ status: "ready", queue: { held: heldAfterCancel } });
    expect(prompts()).toEqual(["early"]);
    client.sendQueued("h1");
    await vi.waitFor(() => expect(prompts()).toEqual(["early", "next"]));
    expect(client.session("h1")!.queue).toEqual({ prompts: [], editing: null, held: null });
  });

  test("an agent that ends leaves what waits unsent and visible", async () => {
    fixture = setup();
    const { client, host } = fixture;
    await client.start(cursor, "/a");
    void client.prompt("h1", "one");
    await client.prompt("h1", "two");
    host.emit("acp://exit", { handle: "h1", code: 1, stderr_tail: "crashed" });
    await settle();
    expect(client.session("h1")!.status).toBe("failed");
    expect(queued()).toEqual(["two"]);
    expect(prompts()).toEqual(["one"]);
  });
});

describe("kept sessions", () => {
  class MemoryStorage {
    values = new Map<string, string>();
    getItem = (key: string) => this.values.get(key) ?? null;
    setItem = (key: string, value: string) => void this.values.set(key, value);
  }

  test("a session run, stopped and removed in one run is listed with its transcript in the next, and can be deleted", async () => {
    const storage = new MemoryStorage() as unknown as Storage;
    const clock = new FakeClock();
    fixture = setup({ storage, clock });
    const { client, update } = fixture;
    await client.start(cursor, "/home/ada/shop");
    const turn = client.prompt("h1", "Add a button");
    await vi.waitFor(() => expect(fixture.requests("session/prompt")).toHaveLength(1));
    update("h1", { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Added." } });
    fixture.message("h1", { jsonrpc: "2.0", id: 3, result: {} });
    await turn;
    clock.advance(5000);
    await client.start(cursor, "/home/ada/blog");
    await client.stop("h1");
    await client.remove("h1");
    expect(client.state.past!.map((s) => s.id)).toEqual(["h2", "h1"]);
    client.dispose();

    // The next run of the program.
    fixture = setup({ storage, clock });
    expect(fixture.client.state.past).toBeNull();
    await fixture.client.loadHistory();
    const past = fixture.client.state.past!;
    // The one still open when the program closed was cut off.
    expect(past.map((s) => [s.id, s.cwd, s.status])).toEqual([
      ["h2", "/home/ada/blog", "interrupted"],
      ["h1", "/home/ada/shop", "ended"],
    ]);
    expect(past[1].items).toEqual([
      { kind: "user", text: "Add a button" },
      { kind: "agent", text: "Added." },
    ]);

    await fixture.client.deleteSaved("h1");
    expect(fixture.client.state.past!.map((s) => s.id)).toEqual(["h2"]);
  });

  test("people who sign in one after the other each see only their own sessions; the shared list of before goes to the first", async () => {
    const storage = new MemoryStorage();
    fixture = setup({ storage: storage as unknown as Storage });
    const { client, host } = fixture;
    const pastOf = async (person: string | null) => {
      client.setPerson(person);
      await client.loadHistory();
      return client.state.past!.map((s) => s.id);
    };
    expect(await pastOf("ada")).toEqual([]);
    await client.start(cursor, "/home/ada/shop");
    expect(await pastOf(null)).toEqual([]);
    // Signing out stopped Ada's agent; her running session is gone from the window.
    expect(host.argsOf("acp_stop")).toEqual([{ handle: "h1" }]);
    expect(client.state.sessions).toEqual([]);
    expect(await pastOf("bob")).toEqual([]);
    await client.start(cursor, "/home/bob/blog");
    expect(await pastOf("ada")).toEqual(["h1"]);
    expect(await pastOf("bob")).toEqual(["h2"]);

    const earlier = new MemoryStorage();
    earlier.setItem(historyStorageKey, storage.getItem(historyKeyOf("ada"))!);
    client.dispose();
    fixture = setup({ storage: earlier as unknown as Storage });
    const next = fixture.client;
    next.setPerson("carol");
    await next.loadHistory();
    expect(next.state.past!.map((s) => s.id)).toEqual(["h1"]);
    next.setPerson("dave");
    await next.loadHistory();
    expect(next.state.past).toEqual([]);
    expect(earlier.getItem(historyStorageKey)).toBe(storage.getItem(historyKeyOf("ada")));
  });

  test("a reply streamed while the window draws no frames is still folded, announced and kept", async () => {
    vi.stubGlobal("requestAnimationFrame", () => 0);
    const storage = new MemoryStorage() as unknown as Storage;
    const clock = new FakeClock();
    fixture = setup({ storage, clock });
    const { client, update } = fixture;
    await client.start(cursor, "/home/ada/shop");
    await client.loadHistory();
    const heard: string[] = [];
    client.subscribe((state) => {
      const last = state.sessions[0].items.blocks.flat().at(-1);
      if (last?.kind === "agent") heard.push(last.text);
    });
    for (const text of ["Hidden ", "but ", "kept."]) update("h1", { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
    await vi.waitFor(() => expect(heard).toEqual(["Hidden but kept."]));
    clock.advance(5000);
    expect(storage.getItem(historyKeyOf("ada"))).toContain("Hidden but kept.");
  });

  test("a transcript is exported through the host's save dialog as Markdown", async () => {
    fixture = setup();
    const { client, host } = fixture;
    let saved: { text: string; name: string } | null = null;
    host.on("save_download", (_args, raw) => {
      saved = { text: new TextDecoder().decode(raw!.bytes), name: raw!.headers["x-file-name"] };
      return "/home/ada/Downloads/x.md";
    });
    const path = await client.exportSaved({
      id: "h1",
      engine: { id: "cursor", label: "Cursor" },
      cwd: "/home/ada/shop",
      agentName: null,
      status: "ended",
      error: null,
      startedAt: new Date(2026, 0, 2, 3, 4).getTime(),
      endedAt: null,
      updatedAt: 0,
      items: [{ kind: "user", text: "Add a button" }],
      queued: [],
    });
    expect(path).toBe("/home/ada/Downloads/x.md");
    expect(saved!.name).toBe("Cursor-shop-2026-01-02-0304.md");
    expect(saved!.text).toMatch(/^# Cursor · shop\n[\s\S]*## You\n\nAdd a button\n$/);
  });
});
