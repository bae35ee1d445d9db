import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, expect, test, vi } from "vitest";
import { FakeHost } from "../test/fake_host";
import { AgentClient } from "./client";
import CodingScreen, { AgentsContext, engineProblem } from "./screen";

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
