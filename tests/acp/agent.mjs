// A small coding agent on the Agent Client Protocol SDK, started by the host as the
// "cursor" engine. On a prompt it streams three message chunks, then asks the host for
// the file requests named in the prompt text, one per line:
//   read <path> | write <path> <content> | write-empty <path>
// and reports each outcome as another chunk ("read: ...", "wrote", "refused: ...").
import * as acp from "../peers/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js";
import { Readable, Writable } from "node:stream";

const chunk = (client, sessionId, text) =>
  client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

async function runRequest(client, sessionId, line) {
  const [verb, path, ...rest] = line.split(" ");
  try {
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
  .onRequest(acp.methods.agent.session.new, () => ({ sessionId: "s-1" }))
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.map((block) => (block.type === "text" ? block.text : "")).join("\n");
    for (const word of ["one", "two", "three"]) await chunk(client, params.sessionId, word);
    for (const line of text.split("\n").filter((l) => l.trim() !== "")) {
      await chunk(client, params.sessionId, await runRequest(client, params.sessionId, line.trim()));
    }
    return { stopReason: "end_turn" };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
process.stderr.write(`test agent ${process.pid} in ${process.cwd()} args ${process.argv.slice(2).join(" ")}\n`);
await connection.closed;
