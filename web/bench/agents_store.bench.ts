// How fast the agent session store takes streamed replies: 10,000 `agent_message_chunk`
// updates of about 100 characters, through the same entry the host's events use, into a
// session whose transcript already holds 2,000 items (the shape of a long session).
// Updates are folded once a frame; each iteration reads the store at its end, which folds
// what is still waiting, so that the figure covers receiving and folding all of them.
//   cd web && npm run bench
// Each iteration applies all 10,000; updates per second = 10,000 × hz.
import { bench, describe } from "vitest";
import { FakeHost } from "../src/test/fake_host";
import { AgentClient } from "../src/agents/client";

const chunks = 10_000;
const text = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut lab ";

async function sessionWithHistory(history: number): Promise<{ client: AgentClient; handle: string }> {
  const host = new FakeHost();
  host.on("acp_start", () => "bench");
  host.on("acp_stop", () => null);
  host.on("acp_send", ({ handle, message }) => {
    const m = message as { id: number; method: string };
    const result = m.method === "session/new" ? { sessionId: "s" } : {};
    setTimeout(() => host.emit("acp://message", { handle, message: { jsonrpc: "2.0", id: m.id, result } }));
    return null;
  });
  host.install();
  const client = new AgentClient({ inDesktop: () => true, hasFocus: () => true, storage: null });
  const handle = await client.start({ id: "cursor", label: "Cursor", installed: true, launchable: true }, "/p");
  for (let i = 0; i < history; i++) {
    const kind = i % 2 ? "agent_message_chunk" : "agent_thought_chunk";
    client.receive(handle, update(kind, `item ${i}`));
  }
  void client.state;
  return { client, handle };
}

function update(kind: string, chunk: string) {
  return { jsonrpc: "2.0", method: "session/update", params: { sessionId: "s", update: { sessionUpdate: kind, content: { type: "text", text: chunk } } } };
}

const messages = Array.from({ length: chunks }, (_, i) => update("agent_message_chunk", text.slice(0, 94) + String(i).padStart(6, "0")));

describe("agent session store", async () => {
  const { client, handle } = await sessionWithHistory(2000);
  // A subscriber, as the screen has one.
  let wakes = 0;
  client.subscribe(() => wakes++);

  bench(
    `${chunks} chunk updates`,
    () => {
      for (const message of messages) client.receive(handle, message);
      // A thought between turns starts the next reply as a new item.
      client.receive(handle, update("agent_thought_chunk", "."));
      void client.state;
    },
    { iterations: 20, warmupIterations: 2 },
  );

  bench("the same 10,000 through the page's event dispatcher", () => {
    for (const message of messages) window.__TQ__!.dispatch("acp://message", { handle, message });
    client.receive(handle, update("agent_thought_chunk", "."));
    void client.state;
  }, { iterations: 20, warmupIterations: 2 });
});
