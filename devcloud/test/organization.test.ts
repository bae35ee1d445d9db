// The organization's members and roles, its API tokens and its connections: who may
// change them, and what a change leaves behind.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { DevCloud } from "../src/server";
import { api, harbor, ines, mara, northwind, signIn, startTestCloud, tobi } from "./support";

let cloud: DevCloud;
const tokens: Record<string, string> = {};

before(async () => {
  cloud = await startTestCloud();
  for (const [name, person] of Object.entries({ mara, tobi, ines })) tokens[name] = (await signIn(cloud, person)).access_token;
});
after(() => cloud.close());

function op(name: string, who: string, body: unknown = {}, organization = northwind.uuid) {
  return api(cloud, `/api/ops/${name}`, { token: tokens[who] ?? who, organization, body: JSON.stringify(body) });
}

const connectionUuid = "c0000000-0000-4000-8000-00000000c003"; // Northwind's ticket system, needing attention
const groupUuid = "61000000-0000-4000-8000-000000000001";

describe("the organization", () => {
  test("names the person's role and lists its members, owners first", async () => {
    const asMara = await op("identity.organization.get", "mara");
    assert.equal(asMara.status, 200);
    assert.deepEqual(asMara.json.organization, northwind);
    assert.equal(asMara.json.role, "owner");
    assert.deepEqual(
      asMara.json.members.map((m: { name: string; role: string }) => [m.name, m.role]),
      [
        ["Mara Lindqvist", "owner"],
        ["Tobi Okafor", "member"],
      ],
    );
    assert.equal((await op("identity.organization.get", "tobi")).json.role, "member");
    const harborView = await op("identity.organization.get", "mara", {}, harbor.uuid);
    assert.equal(harborView.json.role, "admin");
    assert.deepEqual(harborView.json.members.map((m: { name: string }) => m.name), ["Inês Ferraz", "Mara Lindqvist"]);
  });

  test("a member sees tokens and connections but every change is refused with a sentence, and nothing changes", async () => {
    const tokensBefore = (await op("identity.api-token.list", "tobi")).json.tokens;
    const connectionsBefore = (await op("connection.list", "tobi")).json.connections;
    assert.ok(tokensBefore.length >= 2 && connectionsBefore.length === 4);

    const refused: [string, unknown][] = [
      ["identity.api-token.create", { name: "mine", runner_group_uuid: groupUuid }],
      ["identity.api-token.revoke", { token_uuid: tokensBefore[0].token_uuid }],
      ["connection.reconnect", { connection_uuid: connectionUuid }],
      ["connection.disconnect", { connection_uuid: connectionUuid }],
    ];
    for (const [name, params] of refused) {
      const answer = await op(name, "tobi", params);
      assert.equal(answer.status, 403, name);
      assert.equal(answer.json.code, "forbidden", name);
      assert.match(answer.json.message, /^Only the organization's owners and admins can manage its (API tokens|connections)\.$/, name);
    }
    assert.deepEqual((await op("identity.api-token.list", "tobi")).json.tokens, tokensBefore);
    assert.deepEqual((await op("connection.list", "tobi")).json.connections, connectionsBefore);
  });

  test("a member connects and disconnects a computer of their own: a token without a group, revoked by its maker", async () => {
    const created = await op("identity.api-token.create", "tobi", { name: "Tessavel Quorvan runner · laptop", ttl_seconds: 2592000 });
    assert.equal(created.status, 200);
    const { token_uuid } = created.json;
    assert.ok((await op("identity.api-token.list", "mara")).json.tokens.some((t: { token_uuid: string }) => t.token_uuid === token_uuid));
    assert.equal((await op("identity.api-token.revoke", "tobi", { token_uuid })).status, 200);
    assert.ok(!(await op("identity.api-token.list", "mara")).json.tokens.some((t: { token_uuid: string }) => t.token_uuid === token_uuid));
  });
});

describe("API tokens", () => {
  test("a created token is listed without its secret, records its use and group, and is gone once revoked", async () => {
    const created = await op("identity.api-token.create", "mara", { name: "CI runner", runner_group_uuid: groupUuid });
    assert.equal(created.status, 200);
    const { token, token_uuid } = created.json;

    const listed = await op("identity.api-token.list", "tobi");
    const entry = listed.json.tokens[0];
    assert.deepEqual(
      { ...entry, created_at: undefined, expires_at: undefined },
      {
        token_uuid,
        name: "CI runner",
        created_at: undefined,
        last_used_at: null,
        expires_at: undefined,
        runner_group_uuid: groupUuid,
        created_by: "Mara Lindqvist",
      },
    );
    assert.ok(!JSON.stringify(listed.json).includes(token), "the secret is never listed");

    assert.equal((await api(cloud, "/api/auth/me", { token })).status, 200);
    const used = (await op("identity.api-token.list", "mara")).json.tokens.find((t: { token_uuid: string }) => t.token_uuid === token_uuid);
    assert.ok(used.last_used_at !== null);

    await op("identity.api-token.revoke", "mara", { token_uuid });
    const after = (await op("identity.api-token.list", "mara")).json.tokens;
    assert.ok(!after.some((t: { token_uuid: string }) => t.token_uuid === token_uuid));
    assert.equal((await api(cloud, "/api/auth/me", { token })).status, 401);
  });

  test("a token for a runner group of another organization is refused", async () => {
    const answer = await op("identity.api-token.create", "ines", { name: "x", runner_group_uuid: groupUuid }, harbor.uuid);
    assert.equal(answer.status, 404);
    assert.equal(answer.json.code, "not_found");
  });

  test("each organization lists only its own tokens", async () => {
    const harborTokens = (await op("identity.api-token.list", "ines", {}, harbor.uuid)).json.tokens;
    assert.deepEqual(harborTokens.map((t: { name: string }) => t.name), ["Site preview runner"]);
  });
});

describe("connections", () => {
  const status = async () =>
    (await op("connection.list", "mara")).json.connections.find((c: { connection_uuid: string }) => c.connection_uuid === connectionUuid);

  test("reconnecting goes through the service's page once, which marks the connection as working", async () => {
    assert.equal((await status()).status, "needs_attention");
    const reconnect = await op("connection.reconnect", "mara", { connection_uuid: connectionUuid });
    assert.equal(reconnect.status, 200);
    const url = new URL(reconnect.json.url);
    assert.equal(url.origin, cloud.cloudApiBaseUrl);

    const form = await fetch(url);
    assert.equal(form.status, 200);
    const html = await form.text();
    assert.match(html, /Authorize as Mara Lindqvist/);
    assert.ok(html.includes(mara.user_uuid), "the form names the person, as the browser stand-in picks it");
    assert.equal((await status()).status, "needs_attention", "opening the page changes nothing");

    const submit = () =>
      fetch(new URL(url.pathname, url), {
        method: "POST",
        headers: { "content-type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ state: url.searchParams.get("state") ?? "" }).toString(),
      });
    const done = await submit();
    assert.equal(done.status, 200);
    assert.match(await done.text(), /is connected/);
    const connected = await status();
    assert.equal(connected.status, "connected");
    assert.ok(Date.now() - Date.parse(connected.last_success_at) < 60_000);

    assert.equal((await submit()).status, 400, "the page's state is used once");
    assert.equal((await fetch(new URL(url.pathname + "?state=guess", url))).status, 400);
  });

  test("disconnecting keeps the connection listed as disconnected and ends an open page", async () => {
    const reconnect = await op("connection.reconnect", "mara", { connection_uuid: connectionUuid });
    const disconnected = await op("connection.disconnect", "mara", { connection_uuid: connectionUuid });
    assert.equal(disconnected.json.connection.status, "disconnected");
    assert.equal((await status()).status, "disconnected");
    assert.equal((await fetch(reconnect.json.url)).status, 400);
    const unknown = await op("connection.disconnect", "mara", { connection_uuid: connectionUuid }, harbor.uuid);
    assert.equal(unknown.status, 404, "another organization's connection is not found");
  });
});
