// The dev cloud over TLS: every server behind a certificate from one authority.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { request } from "node:https";
import { test } from "node:test";
import WebSocket from "ws";
import { startTestCloud } from "./support";

function get(url: string, ca: string | undefined): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const outgoing = request(url, { ca, agent: false }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk: string) => (body += chunk));
      response.on("end", () => resolve({ status: response.statusCode ?? 0, body }));
    });
    outgoing.on("error", reject);
    outgoing.end();
  });
}

test("https and wss with a certificate only the cloud's authority vouches for, each handshake counted", async (t) => {
  const cloud = await startTestCloud({ tls: true });
  t.after(() => cloud.close());
  assert.match(cloud.cloudApiBaseUrl, /^https:\/\/127\.0\.0\.1:\d+$/);
  assert.match(cloud.relayUrl, /^wss:\/\/127\.0\.0\.1:\d+$/);
  assert.ok(cloud.tlsAuthorityFile);
  const ca = readFileSync(cloud.tlsAuthorityFile, "utf8");

  const before = cloud.tlsHandshakes();
  const me = await get(`${cloud.cloudApiBaseUrl}/api/auth/me`, ca);
  assert.equal(me.status, 401);
  const discovery = await get(`${cloud.identityBaseUrl}/.well-known/openid-configuration`, ca);
  assert.equal(JSON.parse(discovery.body).issuer, cloud.identityBaseUrl);
  const socket = new WebSocket(cloud.relayUrl, { ca });
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  socket.close();
  const counted = await get(`${cloud.cloudApiBaseUrl}/__test/tls`, ca);
  assert.equal(JSON.parse(counted.body).handshakes, before + 4);

  // Without the authority, the certificate is refused.
  await assert.rejects(get(`${cloud.workflowApiBaseUrl}/`, undefined), /unable to verify the first certificate/);
});
