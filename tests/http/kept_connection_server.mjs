// An HTTPS server (HTTP/2 with HTTP/1.1 beside it) on a free loopback port for the HTTP
// client's tests: `node kept_connection_server.mjs <cert.pem> <key.pem>`. Prints
// "port <n>" once listening. GET /slow?ms=<n> answers after n milliseconds with the
// protocol version; GET /connections answers how many TLS connections it accepted.
import { readFileSync } from "node:fs";
import { createSecureServer } from "node:http2";

const [certificate, key] = process.argv.slice(2);
let connections = 0;
const server = createSecureServer({ cert: readFileSync(certificate), key: readFileSync(key), allowHTTP1: true });
server.on("secureConnection", () => connections++);
server.on("request", (request, response) => {
  const url = new URL(request.url, "https://127.0.0.1");
  if (url.pathname === "/connections") {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ connections }));
    return;
  }
  const delay = Number(url.searchParams.get("ms") ?? "0");
  const timer = setTimeout(() => {
    response.writeHead(200, { "content-type": "text/plain" });
    response.end(request.httpVersion);
  }, delay);
  request.on("close", () => clearTimeout(timer));
});
server.listen(0, "127.0.0.1", () => console.log(`port ${server.address().port}`));
