// A WebSocket server on a free loopback port for the client's tests: prints
// "port <n>" once listening, "user-agent: <value>" for each connection, and echoes
// every message back as it came (text stays text, bytes stay bytes).
import { WebSocketServer } from "../peers/node_modules/ws/wrapper.mjs";

const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
server.on("listening", () => console.log(`port ${server.address().port}`));
server.on("connection", (socket, request) => {
  console.log(`user-agent: ${request.headers["user-agent"]}`);
  socket.on("message", (data, isBinary) => socket.send(data, { binary: isBinary }));
});
