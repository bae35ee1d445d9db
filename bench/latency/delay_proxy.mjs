// A TCP proxy on loopback that holds every chunk for a fixed time in each direction, so
// that a loopback server looks as far away as a real one:
//
//   node delay_proxy.mjs <target-port> <one-way-ms> [listen-port]
//
// Prints "port <n>" once listening on 127.0.0.1 (on a free port unless one is given).
// Order is kept: chunks of one direction wait the same time, and timers of equal length
// fire in order.
import { createConnection, createServer } from "node:net";

const [targetPort, oneWay, listenPort = 0] = process.argv.slice(2).map(Number);
if (!targetPort || !(oneWay >= 0) || !(listenPort >= 0)) {
  console.error("usage: node delay_proxy.mjs <target-port> <one-way-ms> [listen-port]");
  process.exit(2);
}

function relay(from, to) {
  from.on("data", (chunk) => setTimeout(() => to.writable && to.write(chunk), oneWay));
  from.on("end", () => setTimeout(() => to.end(), oneWay));
  from.on("error", () => to.destroy());
}

const server = createServer((client) => {
  client.setNoDelay(true);
  const upstream = createConnection({ host: "127.0.0.1", port: targetPort });
  upstream.setNoDelay(true);
  relay(client, upstream);
  relay(upstream, client);
  client.on("close", () => setTimeout(() => upstream.destroy(), oneWay));
  upstream.on("close", () => setTimeout(() => client.destroy(), oneWay));
});
server.listen(listenPort, "127.0.0.1", () => console.log(`port ${server.address().port}`));
