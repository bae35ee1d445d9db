// A small coding agent on the Agent Client Protocol SDK, started by the host as the
// "cursor" engine. On a prompt it streams three message chunks, then performs the
// requests named in the prompt text, one per line:
//   read <path> | write <path> <content> | write-empty <path>
//     file requests to the host; each outcome is another chunk ("read: ...", "wrote",
//     "refused: ...");
//   ask-write <path> <content>
//     a tool call that asks the person's permission first and writes only when allowed
//     ("wrote" or "not allowed");
//   stream <count>
//     that many chunks of about 100 characters, a paragraph every ten, the last one
//     ending in "END";
//   wait
//     holds the turn until the client cancels it.
// It offers two modes, "ask" and "code".
import * as acp from "../peers/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js";
import { Readable, Writable } from "node:stream";

const chunk = (client, sessionId, text) =>
  client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

const cancelled = new Map();

function whenCancelled(sessionId) {
  return new Promise((resolve) => cancelled.set(sessionId, resolve));
}

async function askWrite(client, sessionId, path, content, number) {
  const toolCallId = `write-${number}`;
  const name = path.split("/").pop();
  await client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "tool_call", toolCallId, title: `Write ${name}`, kind: "edit", status: "pending", locations: [{ path }] },
  });
  const answer = await client.request(acp.methods.client.session.requestPermission, {
    sessionId,
    toolCall: { toolCallId, title: `Write ${name}` },
    options: [
      { optionId: "allow", name: "Allow", kind: "allow_once" },
      { optionId: "reject", name: "Reject", kind: "reject_once" },
    ],
  });
  if (answer.outcome.outcome !== "selected" || answer.outcome.optionId !== "allow") {
    await client.notify(acp.methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "tool_call_update", toolCallId, status: "failed" },
    });
    return "not allowed";
  }
  await client.request("fs/write_text_file", { sessionId, path, content });
  await client.notify(acp.methods.client.session.update, {
    sessionId,
    update: {
      sessionUpdate: "tool_call_update",
      toolCallId,
      status: "completed",
      content: [{ type: "diff", path, oldText: null, newText: content }],
    },
  });
  return "wrote";
}

async function streamChunks(client, sessionId, count) {
  for (let i = 1; i <= count; i++) {
    const head = `chunk ${String(i).padStart(5, "0")} `;
    let text = head + "lorem ipsum dolor sit amet ".repeat(4).slice(0, 100 - head.length - 1);
    text += i === count ? " END" : i % 10 === 0 ? "\n\n" : " ";
    await chunk(client, sessionId, text);
  }
  return `streamed ${count}`;
}

async function runRequest(client, sessionId, line, number) {
  const [verb, path, ...rest] = line.split(" ");
  try {
    if (verb === "ask-write") return await askWrite(client, sessionId, path, rest.join(" "), number);
    if (verb === "stream") return await streamChunks(client, sessionId, Number(path));
    if (verb === "wait") {
      await whenCancelled(sessionId);
      return "cancelled";
    }
    if (verb === "read") {
      const answer = await client.request(acp.methods.client.fs.readTextFile, { sessionId, path });
      return `read: ${answer.content}`;
    }
    if (verb === "write" || verb === "write-empty") {
      const params = { sessionId, path, content: rest.join(" ") };
      if (verb === "write-empty") delete params.content;
      await client.request("fs/write_text_file", params);
      return "wrote";
    }
    return `unknown: ${verb}`;
  } catch (error) {
    return `refused: ${error.message}`;
  }
}

const app = acp
  .agent({ name: "test-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: {},
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, () => ({
    sessionId: "s-1",
    modes: {
      currentModeId: "ask",
      availableModes: [
        { id: "ask", name: "Ask" },
        { id: "code", name: "Code" },
      ],
    },
  }))
  .onRequest(acp.methods.agent.session.setMode, async ({ params, client }) => {
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "current_mode_update", currentModeId: params.modeId },
    });
    return {};
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    cancelled.get(params.sessionId)?.();
    cancelled.delete(params.sessionId);
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.map((block) => (block.type === "text" ? block.text : "")).join("\n");
    for (const word of ["one", "two", "three"]) await chunk(client, params.sessionId, word);
    let number = 0;
    let stopReason = "end_turn";
    for (const line of text.split("\n").filter((l) => l.trim() !== "")) {
      const outcome = await runRequest(client, params.sessionId, line.trim(), ++number);
      if (outcome === "cancelled") stopReason = "cancelled";
      else await chunk(client, params.sessionId, outcome);
    }
    return { stopReason };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
process.stderr.write(`test agent ${process.pid} in ${process.cwd()} args ${process.argv.slice(2).join(" ")}\n`);
await connection.closed;
