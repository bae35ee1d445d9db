#!/usr/bin/env node
// How long a granted `whoami` takes from the relay's standard input to its answer line,
// with the real program signed in to the dev cloud on loopback, and whether 100 calls
// issued at once are all answered. Run inside a desktop session, with the dev cloud's
// ports free:
//
//   scripts/desktop-session node bench/mcp/granted_whoami.mjs build-test/tessavel-quorvan [calls]
//
// It prints the median and the 90th percentile of the sequential calls, and the count
// and wall time of the concurrent batch.
import { spawn } from "node:child_process";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { seed, startSignedIn, until } from "../../tests/e2e/signed_in_program.mjs";

const exe = resolve(process.argv[2] ?? "build-test/tessavel-quorvan");
const calls = Number(process.argv[3] ?? 200);
const batch = 100;

function relay(env) {
  const child = spawn(exe, ["mcp"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    waiting.get(message.id)?.(message);
    waiting.delete(message.id);
  });
  let next = 1;
  return {
    send(method, params) {
      const id = next++;
      return new Promise((done) => {
        waiting.set(id, done);
        child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
      });
    },
    end: () => child.stdin.end(),
  };
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const page = await startSignedIn({ exe, person: seed.people[0] });
try {
  const mcp = relay(page.env);
  await mcp.send("initialize", { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } });
  const first = mcp.send("tools/call", { name: "whoami", arguments: {} });
  if (!(await until(() => page.shown(".consent-allow")))) throw new Error("no consent dialog");
  await page.click(".consent-allow");
  const granted = await first;
  if (granted.result?.isError !== false) throw new Error(JSON.stringify(granted));

  // A few calls to warm up the page's and the dev cloud's code paths.
  for (let i = 0; i < 10; i++) await mcp.send("tools/call", { name: "whoami", arguments: {} });

  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    const answer = await mcp.send("tools/call", { name: "whoami", arguments: {} });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (answer.result?.isError !== false) throw new Error(JSON.stringify(answer));
  }
  times.sort((a, b) => a - b);
  console.log(`sequential whoami: ${calls} calls, median ${percentile(times, 50).toFixed(1)} ms, p90 ${percentile(times, 90).toFixed(1)} ms`);

  const start = Date.now();
  const answers = await Promise.all(Array.from({ length: batch }, () => mcp.send("tools/call", { name: "whoami", arguments: {} })));
  const ok = answers.filter((a) => a.result?.isError === false).length;
  console.log(`concurrent whoami: ${ok} of ${batch} answered without error in ${Date.now() - start} ms`);
  mcp.end();
} finally {
  await page.stop();
}
