// The dev cloud as the process scripts/devcloud starts: its request log and its stop.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const script = fileURLToPath(new URL("../../scripts/devcloud", import.meta.url));

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as { port: number }).port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("one log line per request without queries or tokens, and a clean stop on SIGTERM", async (t) => {
  const folder = mkdtempSync(join(tmpdir(), "devcloud-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const [api, workflow, identity, relay] = [await freePort(), await freePort(), await freePort(), await freePort()];
  const deployment = join(folder, "deployment.json");
  writeFileSync(
    deployment,
    JSON.stringify({
      cloud_api_base_url: `http://127.0.0.1:${api}`,
      workflow_api_base_url: `http://127.0.0.1:${workflow}`,
      identity_base_url: `http://127.0.0.1:${identity}`,
      identity_client_id: "quorvan-desktop-test",
      identity_logout_uri: `http://127.0.0.1:${identity}/signed-out`,
    }),
  );

  const child = spawn(script, ["--deployment", deployment, "--relay-port", String(relay)], { stdio: ["ignore", "pipe", "pipe"] });
  t.after(() => child.kill("SIGKILL"));
  let output = "";
  child.stdout.setEncoding("utf8");
  const started = new Promise<void>((resolve, reject) => {
    child.stdout.on("data", (chunk: string) => {
      output += chunk;
      if (output.includes("devcloud: cloud API")) resolve();
    });
    child.once("exit", (code) => reject(new Error(`the dev cloud ended with ${code} before it listened`)));
  });
  await started;
  const exited = new Promise<number | null>((resolve) => child.once("exit", (code) => resolve(code)));

  const secret = "tqr_secret-value-in-a-header";
  const me = await fetch(`http://127.0.0.1:${api}/api/auth/me`, { headers: { Authorization: `Bearer ${secret}` } });
  assert.equal(me.status, 401);
  await fetch(`http://127.0.0.1:${identity}/oauth2/authorize?state=secret-state&code_challenge=x`, { redirect: "manual" });
  const workflowAnswer = await fetch(`http://127.0.0.1:${workflow}/api/no-such-path`, { method: "POST" });
  assert.equal(workflowAnswer.status, 404);
  assert.equal(((await workflowAnswer.json()) as { code: string }).code, "not_found");
  assert.equal((await fetch(`http://127.0.0.1:${api}/__test/requests`)).status, 404, "no test control without the flag");

  child.kill("SIGTERM");
  assert.equal(await exited, 0);
  const lines = output.split("\n");
  assert.ok(lines.some((line) => /^api GET \/api\/auth\/me 401 \d+ms$/.test(line)), output);
  assert.ok(lines.some((line) => /^identity GET \/oauth2\/authorize \d{3} \d+ms$/.test(line)), output);
  assert.ok(lines.some((line) => /^workflow POST \/api\/no-such-path 404 \d+ms$/.test(line)), output);
  assert.doesNotMatch(output, /secret/);
});
