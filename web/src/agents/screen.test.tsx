import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, expect, test, vi } from "vitest";
import { FakeHost } from "../test/fake_host";
import { AgentClient } from "./client";
import { AgentsContext } from "./coding_context";
import { engineProblem } from "./new_session";
import CodingScreen from "./screen";

const cursor = { id: "cursor", label: "Cursor", installed: true, launchable: true };

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

async function mount(client: AgentClient) {
  const root = document.createElement("div");
  document.body.append(root);
  await act(async () => {
    render(
      <AgentsContext.Provider value={client}>
        <CodingScreen />
      </AgentsContext.Provider>,
      root,
    );
  });
  return root;
}

const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));

test.each([
  [cursor, null],
  [{ ...cursor, installed: false }, "Cursor isn’t installed on this computer."],
  [{ ...cursor, launchable: false }, "Cursor needs cursor-agent, which isn’t installed on this computer."],
  [{ id: "codex", label: "Codex", installed: true, launchable: false }, "Codex needs npx (Node.js), which isn’t installed on this computer."],
])("engine %j: %s", (engine, problem) => {
  expect(engineProblem(engine)).toBe(problem);
});

test("a session's transcript: agent HTML stays text, permissions answer, locations reveal", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [cursor, { id: "claude-code", label: "Claude Code", installed: false, launchable: true }]);
  host.on("acp_start", () => "h1");
  host.on("opener_reveal", () => {
    throw new Error("there is no file at /p/gone.txt");
  });
  const sent: any[] = [];
  host.on("acp_send", ({ handle, message }) => {
    const m = message as any;
    sent.push(m);
    const result = m.method === "session/new" ? { sessionId: "s" } : m.method === "initialize" ? {} : undefined;
    if (result) setTimeout(() => host.emit("acp://message", { handle, message: { jsonrpc: "2.0", id: m.id, result } }));
    return null;
  });
  host.install();
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage: null });
  const root = await mount(client);
  await vi.waitFor(() => expect(root.querySelector(".engines")!.textContent).toContain("Claude Code isn’t installed on this computer."));
  expect(root.textContent).toContain("No coding sessions yet");

  await act(() => client.start(cursor, "/p").then(() => {}));
  const say = (update: unknown) =>
    host.emit("acp://message", { handle: "h1", message: { jsonrpc: "2.0", method: "session/update", params: { sessionId: "s", update } } });
  say({
    sessionUpdate: "agent_message_chunk",
    content: { type: "text", text: "**Done** <img src=x onerror=\"window.pwned=1\"><script>window.pwned=2</script> [site](javascript:alert(1))" },
  });
  say({ sessionUpdate: "tool_call", toolCallId: "t", title: "Edit gone.txt", status: "in_progress", locations: [{ path: "/p/gone.txt" }] });
  host.emit("acp://message", {
    handle: "h1",
    message: {
      jsonrpc: "2.0",
      id: 9,
      method: "session/request_permission",
      params: { toolCall: { title: "Edit gone.txt" }, options: [{ optionId: "ok", name: "Allow once", kind: "allow_once" }, { optionId: "no", name: "Reject", kind: "reject_once" }] },
    },
  });
  await frame();
  await frame();

  const agent = root.querySelector(".item.agent")!;
  expect(agent.querySelector("strong")!.textContent).toBe("Done");
  expect(agent.querySelector("img, script")).toBeNull();
  expect(agent.textContent).toContain('<img src=x onerror="window.pwned=1">');
  expect(agent.querySelector("a")!.getAttribute("href")).toBeNull();
  expect((window as any).pwned).toBeUndefined();
  expect(root.querySelector(".session-list .badge")!.textContent).toBe("1");

  const buttons = [...root.querySelectorAll<HTMLButtonElement>(".item.permission button")];
  expect(buttons.map((b) => b.textContent)).toEqual(["Allow once", "Reject"]);
  await act(async () => buttons[0].click());
  await frame();
  expect(sent.at(-1)).toEqual({ jsonrpc: "2.0", id: 9, result: { outcome: { outcome: "selected", optionId: "ok" } } });
  expect(root.querySelector(".item.permission")!.textContent).toContain("Answered: Allow once");
  expect(root.querySelector(".session-list .badge")).toBeNull();

  const reveal = [...root.querySelectorAll<HTMLButtonElement>(".item.tool button")].find((b) => b.textContent === "Show in folder")!;
  await act(async () => reveal.click());
  await vi.waitFor(() => expect(root.querySelector(".item.tool")!.textContent).toContain("there is no file at /p/gone.txt"));
  expect(host.argsOf("opener_reveal")).toEqual([{ path: "/p/gone.txt" }]);
  client.dispose();
});

test("a long reply shows while it streams: one fold and one render a frame, not one a chunk", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [cursor]);
  host.on("acp_start", () => "h1");
  host.on("acp_send", ({ handle, message }) => {
    const m = message as any;
    const result = m.method === "session/new" ? { sessionId: "s" } : m.method === "initialize" ? {} : undefined;
    if (result) setTimeout(() => host.emit("acp://message", { handle, message: { jsonrpc: "2.0", id: m.id, result } }));
    return null;
  });
  host.install();
  const frames: (() => void)[] = [];
  const runFrame = () => act(() => frames.splice(0).forEach((f) => f()));
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage: null, frame: (f) => void frames.push(f) });
  let announced = 0;
  client.subscribe(() => announced++);
  const root = await mount(client);
  await act(() => client.start(cursor, "/p").then(() => {}));
  await runFrame();
  announced = 0;

  // 10,000 one-character chunks, in 100 bursts with a frame between them.
  const chunk = (text: string) => ({ jsonrpc: "2.0", method: "session/update", params: { sessionId: "s", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } });
  const shown: number[] = [];
  for (let burst = 0; burst < 100; burst++) {
    for (let i = 0; i < 100; i++) host.emit("acp://message", { handle: "h1", message: chunk("x") });
    await runFrame();
    shown.push(root.querySelector(".item.agent")?.textContent?.match(/x/g)?.length ?? 0);
  }
  // Every frame drew what had arrived by then.
  expect(shown).toEqual(Array.from({ length: 100 }, (_, i) => (i + 1) * 100));
  expect(announced).toBe(100);

  // Whoever reads the store between frames sees every chunk received.
  host.emit("acp://message", { handle: "h1", message: chunk("y") });
  expect(client.state.sessions[0].items.blocks.flat().at(-1)).toEqual({ kind: "agent", text: "x".repeat(10_000) + "y" });
  client.dispose();
});

test("a new session: the folder from the dialog, a refused start's sentence, then a start with its first prompt", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [{ id: "claude-code", label: "Claude Code", installed: false, launchable: true }, cursor]);
  host.on("dialog_open", () => "/home/ada/project");
  host.on("acp_start", () => {
    throw new Error("That folder doesn't exist.");
  });
  const sent: any[] = [];
  host.on("acp_send", ({ handle, message }) => {
    const m = message as any;
    sent.push(m);
    const result = m.method === "session/new" ? { sessionId: "s" } : m.method === "initialize" ? {} : undefined;
    if (result) setTimeout(() => host.emit("acp://message", { handle, message: { jsonrpc: "2.0", id: m.id, result } }));
    return null;
  });
  host.install();
  const stored = new Map<string, string>();
  const storage = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage });
  client.setPerson("ada");
  const root = await mount(client);
  const button = (text: string) => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text)!;

  await act(async () => button("New session").click());
  await vi.waitFor(() => expect(root.querySelector<HTMLSelectElement>("select[name=engine]")!.value).toBe("cursor"));
  expect(button("Start").disabled).toBe(true);
  await act(async () => button("Choose folder…").click());
  await vi.waitFor(() => expect(root.querySelector("code.folder")!.textContent).toBe("/home/ada/project"));
  expect(host.argsOf("dialog_open")).toEqual([{ title: "Choose the folder the agent works in", directory: true }]);

  const prompt = root.querySelector<HTMLTextAreaElement>("textarea[name=first-prompt]")!;
  await act(async () => {
    prompt.value = "Explain the build";
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => button("Start").click());
  await vi.waitFor(() => expect(root.querySelector("[role=alert]")!.textContent).toBe("That folder doesn't exist."));
  expect(client.state.sessions).toEqual([]);

  host.on("acp_start", () => "h1");
  await act(async () => button("Start").click());
  await vi.waitFor(() => expect(sent.map((m) => m.method)).toEqual(["initialize", "session/new", "session/prompt"]));
  expect(sent[2].params.prompt).toEqual([{ type: "text", text: "Explain the build" }]);
  await frame();
  expect(root.querySelector(".item.user")!.textContent).toBe("Explain the build");
  expect(client.recentFolders()).toEqual(["/home/ada/project"]);
  client.dispose();
});

function memoryStorage(values: Record<string, string> = {}) {
  const stored = new Map(Object.entries(values));
  return { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v), stored };
}

const keptSession = (id: string, cwd: string, items: unknown[], more: object = {}) => ({
  id,
  engine: { id: "cursor", label: "Cursor" },
  cwd,
  agentName: "Test Agent",
  status: "ended",
  error: null,
  startedAt: Date.UTC(2026, 0, 10, 9, 0),
  endedAt: Date.UTC(2026, 0, 10, 9, 30),
  updatedAt: Date.UTC(2026, 0, 10, 9, 30),
  items,
  ...more,
});

const type = async (field: HTMLInputElement | HTMLTextAreaElement, value: string) =>
  act(async () => {
    field.value = value;
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });

test("earlier sessions after a restart: listed, searched, read through the sanitizer, exported, started again in their folder", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [cursor]);
  host.on("save_download", () => "/home/ada/Downloads/shop.md");
  host.install();
  const storage = memoryStorage({
    "tq.agents.history": JSON.stringify({
      version: 1,
      sessions: [
        keptSession("h-shop", "/home/ada/shop", [
          { kind: "user", text: "Add a checkout button" },
          { kind: "agent", text: "**Added** <img src=x onerror=\"window.pwned=1\">" },
          { kind: "user", text: "Now style it" },
        ]),
        keptSession("h-blog", "/home/ada/blog", [{ kind: "user", text: "Fix the typo" }], {
          status: "failed",
          error: "Cursor stopped: crashed",
          startedAt: Date.UTC(2026, 0, 9, 9, 0),
        }),
      ],
    }),
  });
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage });
  client.setPerson("ada");
  const root = await mount(client);
  const past = () => [...root.querySelectorAll(".past .session-list li")].map((li) => li.querySelector(".session-title")!.textContent);
  await vi.waitFor(() => expect(past()).toEqual(["Cursor · shop", "Cursor · blog"]));
  expect(root.textContent).toContain("No coding sessions yet");

  const search = root.querySelector<HTMLInputElement>("input[name=history-search]")!;
  await type(search, "typo");
  expect(past()).toEqual(["Cursor · blog"]);
  await type(search, "nothing like it");
  expect(root.querySelector(".past")!.textContent).toContain("No earlier session mentions “nothing like it”.");
  await act(async () => void search.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
  expect(past()).toHaveLength(2);

  await act(async () => root.querySelector<HTMLButtonElement>(".past .session-list button")!.click());
  await frame();
  const view = root.querySelector(".past-session")!;
  expect(view.querySelector(".item.agent strong")!.textContent).toBe("Added");
  expect(view.querySelector(".item.agent img")).toBeNull();
  expect((window as any).pwned).toBeUndefined();
  // Read-only: no prompt box.
  expect(view.querySelector("textarea")).toBeNull();

  const button = (text: string) => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text)!;
  await act(async () => button("Export as Markdown").click());
  await vi.waitFor(() => expect(view.textContent).toContain("Saved to /home/ada/Downloads/shop.md."));
  expect(host.calls.find((c) => c.name === "save_download")!.headers["x-file-name"]).toMatch(/^Cursor-shop-2026-01-10-\d{4}\.md$/);

  await act(async () => button("New session here").click());
  const form = root.querySelector("form.new-session")!;
  expect(form.querySelector("code.folder")!.textContent).toBe("/home/ada/shop");
  expect(form.querySelector<HTMLTextAreaElement>("textarea[name=first-prompt]")!.value).toBe("Now style it");
  expect(form.querySelector<HTMLSelectElement>("select[name=engine]")!.value).toBe("cursor");

  await act(async () => button("Cancel").click());
  await act(async () => root.querySelectorAll<HTMLButtonElement>(".past .session-list button")[1].click());
  expect(root.querySelector(".past-session .failure")!.textContent).toBe("Cursor stopped: crashed");
  await act(async () => button("Delete").click());
  await act(async () => button("Delete for good").click());
  await vi.waitFor(() => expect(past()).toEqual(["Cursor · shop"]));
  expect(JSON.parse(storage.stored.get("tq.agents.history.person.ada")!).sessions.map((s: any) => s.id)).toEqual(["h-shop"]);
  client.dispose();
});

test("a session the program closed under shows as interrupted, with its unsent prompts to copy or send anew", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [cursor]);
  host.install();
  const copied: string[] = [];
  vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: async (text: string) => void copied.push(text) } });
  // As the last run left it: mid-turn, with two prompts waiting.
  const storage = memoryStorage({
    "tq.agents.history": JSON.stringify({
      version: 1,
      sessions: [keptSession("h-shop", "/home/ada/shop", [{ kind: "user", text: "Add a checkout button" }], { status: "working", endedAt: null, queued: ["Now style it", "Then add tests"] })],
    }),
  });
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage });
  client.setPerson("ada");
  const root = await mount(client);
  await vi.waitFor(() => expect(root.querySelector(".past .session-list .status")?.textContent).toBe("Interrupted"));
  await act(async () => root.querySelector<HTMLButtonElement>(".past .session-list button")!.click());
  const view = root.querySelector(".past-session")!;
  expect(view.querySelector("h2 .status")!.textContent).toBe("Interrupted");
  expect(view.querySelector(".interrupted")!.textContent).toBe(
    "Interrupted: Tessavel Quorvan closed while this session was still open, so it may have stopped in the middle of a turn.",
  );
  const notSent = view.querySelector(".not-sent")!;
  expect(notSent.textContent).toContain("Not sent: these prompts were waiting for the agent when the session ended.");
  expect([...notSent.querySelectorAll(".queued-text")].map((q) => q.textContent)).toEqual(["Now style it", "Then add tests"]);
  // Read-only: nothing there sends.
  expect(view.querySelector("textarea")).toBeNull();

  const rowButton = (row: number, text: string) => [...notSent.querySelectorAll("li")[row].querySelectorAll("button")].find((b) => b.textContent === text)!;
  await act(async () => rowButton(1, "Copy").click());
  expect(copied).toEqual(["Then add tests"]);
  expect(notSent.querySelectorAll("li")[1].querySelector("[role=status]")!.textContent).toBe("Copied.");

  await act(async () => rowButton(0, "New session with this").click());
  const form = root.querySelector("form.new-session")!;
  expect(form.querySelector("code.folder")!.textContent).toBe("/home/ada/shop");
  expect(form.querySelector<HTMLTextAreaElement>("textarea[name=first-prompt]")!.value).toBe("Now style it");
  client.dispose();
});

test("unreadable history says so; the list is empty, not broken", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => []);
  host.install();
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage: memoryStorage({ "tq.agents.history": "{oops" }) });
  client.setPerson("ada");
  const root = await mount(client);
  await vi.waitFor(() => expect(root.querySelector(".past")!.textContent).toContain("Earlier sessions couldn’t be read, so the list starts again."));
  expect(root.querySelector(".past")!.textContent).toContain("None yet.");
  client.dispose();
});

test("a prompt sent while the agent works waits in view, can be changed or removed, and goes when the turn ends", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [cursor]);
  host.on("acp_start", () => "h1");
  const sent: any[] = [];
  host.on("acp_send", ({ handle, message }) => {
    const m = message as any;
    sent.push(m);
    const result = m.method === "session/new" ? { sessionId: "s" } : m.method === "initialize" ? {} : undefined;
    if (result) setTimeout(() => host.emit("acp://message", { handle, message: { jsonrpc: "2.0", id: m.id, result } }));
    return null;
  });
  host.install();
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage: null });
  const root = await mount(client);
  await act(() => client.start(cursor, "/p").then(() => {}));
  void client.prompt("h1", "first");
  await frame();

  const box = root.querySelector<HTMLTextAreaElement>("textarea[name=prompt]")!;
  const enter = () => act(async () => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
  expect(root.querySelector<HTMLButtonElement>("form.prompt button[type=submit]")!.textContent).toBe("Queue");
  for (const text of ["second", "third"]) {
    await type(box, text);
    await enter();
  }
  await frame();
  const rows = () => [...root.querySelectorAll(".queue li")];
  expect(rows().map((r) => r.querySelector(".queued-text")!.textContent)).toEqual(["second", "third"]);
  expect(root.querySelector(".queue")!.textContent).toContain("Sent one by one as the agent’s turns end, in this order.");

  const inRow = (row: Element, text: string) => [...row.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text)!;
  await act(async () => inRow(rows()[0], "Edit").click());
  await frame();
  const edit = rows()[0].querySelector<HTMLTextAreaElement>("textarea")!;
  await type(edit, "second, better");
  await act(async () => void edit.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
  await frame();
  await act(async () => inRow(rows()[1], "Remove").click());
  await frame();
  expect(rows().map((r) => r.querySelector(".queued-text")!.textContent)).toEqual(["second, better"]);

  const turn = sent.find((m) => m.method === "session/prompt")!;
  host.emit("acp://message", { handle: "h1", message: { jsonrpc: "2.0", id: turn.id, result: { stopReason: "end_turn" } } });
  await vi.waitFor(() => expect(sent.filter((m) => m.method === "session/prompt").map((m) => m.params.prompt[0].text)).toEqual(["first", "second, better"]));
  await frame();
  expect(root.querySelector(".queue")).toBeNull();
  client.dispose();
});

test("changed files: listed with their diffs when opened, one undone, one refused with the difference, then all", async () => {
  const host = new FakeHost();
  host.on("acp_engines", () => [cursor]);
  host.on("acp_start", () => "h1");
  host.on("acp_send", ({ handle, message }) => {
    const m = message as any;
    const result = m.method === "session/new" ? { sessionId: "s" } : m.method === "initialize" ? {} : undefined;
    if (result) setTimeout(() => host.emit("acp://message", { handle, message: { jsonrpc: "2.0", id: m.id, result } }));
    return null;
  });
  const file = (path: string, created: boolean, diff: string) => ({ path, created, changed_since: false, diff, problem: null });
  let files = [
    file("/p/out/new.txt", true, "--- /p/out/new.txt\n+++ /p/out/new.txt\n@@ -0,0 +1 @@\n+made\n"),
    { ...file("/p/notes.txt", false, "--- /p/notes.txt\n+++ /p/notes.txt\n@@ -1 +1 @@\n-old\n+mine\n"), changed_since: true },
  ];
  host.on("acp_changes", () => ({ files, cut: false }));
  host.on("acp_undo", ({ path }) => {
    if (path === "/p/out/new.txt" || path === undefined) {
      files = files.filter((f) => f.path !== "/p/out/new.txt");
      return {
        undone: ["/p/out/new.txt"].filter(() => path !== undefined),
        refused: path === undefined ? [{ path: "/p/notes.txt", reason: "/p/notes.txt changed since the agent wrote it, so it was left as it is.", diff: "--- /p/notes.txt\n+++ /p/notes.txt\n@@ -1 +1 @@\n-mine\n+old\n" }] : [],
      };
    }
    throw new Error("unexpected");
  });
  host.install();
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage: null });
  const root = await mount(client);
  await act(() => client.start(cursor, "/p").then(() => {}));
  await frame();
  expect(host.argsOf("acp_changes")).toEqual([]);

  const details = root.querySelector<HTMLDetailsElement>(".changed-files")!;
  await act(async () => {
    details.open = true;
    details.dispatchEvent(new Event("toggle"));
  });
  await vi.waitFor(() => expect(root.querySelectorAll(".changed-list > li")).toHaveLength(2));
  const row = (path: string) => root.querySelector(`.changed-list > li[data-path="${path}"]`)!;
  expect(row("/p/out/new.txt").querySelector("code")!.textContent).toBe("out/new.txt");
  expect(row("/p/out/new.txt").textContent).toContain("New file");
  expect([...row("/p/out/new.txt").querySelectorAll(".diff-added")].map((d) => d.textContent)).toEqual(["+made"]);
  expect(row("/p/notes.txt").textContent).toContain("Changed since the agent wrote it");

  await act(async () => (row("/p/out/new.txt").querySelector("button") as HTMLButtonElement).click());
  await vi.waitFor(() => expect(root.querySelector(".undo-outcome")!.textContent).toContain("Undone: 1 file is as it was before the agent."));
  expect(host.argsOf("acp_undo")).toEqual([{ handle: "h1", path: "/p/out/new.txt" }]);
  await vi.waitFor(() => expect(root.querySelectorAll(".changed-list > li")).toHaveLength(1));

  const all = [...root.querySelectorAll<HTMLButtonElement>(".changed-files button")].find((b) => b.textContent === "Undo all changes of this session")!;
  await act(async () => all.click());
  await vi.waitFor(() => expect(root.querySelector(".undo-outcome")!.textContent).toContain("Nothing was undone. 1 file was left as it is:"));
  expect(host.argsOf("acp_undo").at(-1)).toEqual({ handle: "h1" });
  expect(root.querySelector(".undo-outcome .refused")!.textContent).toContain("/p/notes.txt changed since the agent wrote it, so it was left as it is.");
  expect([...root.querySelectorAll(".undo-outcome .diff-added")].map((d) => d.textContent)).toEqual(["+old"]);
  client.dispose();
});
