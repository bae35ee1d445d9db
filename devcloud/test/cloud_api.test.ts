// The cloud API over HTTP: who a token is, organization scoping, the error answers, and
// the operations that change data.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { DevCloud } from "../src/server";
import { api, clientId, harbor, ines, mara, northwind, signIn, startTestCloud, tobi, tokenRequest } from "./support";

let cloud: DevCloud;
let maraToken: string;
let tobiToken: string;

before(async () => {
  cloud = await startTestCloud();
  maraToken = (await signIn(cloud, mara)).access_token;
  tobiToken = (await signIn(cloud, tobi)).access_token;
});
after(() => cloud.close());

function op(name: string, token: string, body: unknown = {}, organization?: string) {
  return api(cloud, `/api/ops/${name}`, { token, organization, body: JSON.stringify(body) });
}

describe("who the token is", () => {
  test("the organization is the header's, else the person's first", async () => {
    const plain = await api(cloud, "/api/auth/me", { token: maraToken });
    assert.equal(plain.status, 200);
    assert.deepEqual(plain.json, {
      user_uuid: mara.user_uuid,
      email: mara.email,
      name: mara.name,
      organization_uuid: northwind.uuid,
      organizations: [northwind, harbor],
    });
    // Ids are compared without dashes and case, as the desktop program compares them.
    const other = await api(cloud, "/api/auth/me", { token: maraToken, organization: harbor.uuid.replaceAll("-", "").toUpperCase() });
    assert.equal(other.json.organization_uuid, harbor.uuid);
  });

  test("bad requests get 4xx with a code and a sentence", async () => {
    const cases: { name: string; path: string; token?: string; organization?: string; body?: string; status: number; code: string }[] = [
      { name: "no token", path: "/api/auth/me", status: 401, code: "unauthorized" },
      { name: "unknown token", path: "/api/auth/me", token: "not-a-token", status: 401, code: "unauthorized" },
      { name: "unknown runner token", path: "/api/auth/me", token: "tqr_nothing", status: 401, code: "unauthorized" },
      { name: "no token for an operation", path: "/api/ops/overview.summary", body: "{}", status: 401, code: "unauthorized" },
      { name: "organization of others", path: "/api/auth/me", token: "tobi", organization: harbor.uuid, status: 403, code: "forbidden" },
      { name: "operation in another organization", path: "/api/ops/decision.board.list", token: "tobi", organization: harbor.uuid, body: "{}", status: 403, code: "forbidden" },
      { name: "unknown organization", path: "/api/auth/me", token: "tobi", organization: "nope", status: 403, code: "forbidden" },
      { name: "organization_uuid parameter of another organization", path: "/api/ops/ticket.search", token: "mara", body: JSON.stringify({ organization_uuid: harbor.uuid }), status: 403, code: "forbidden" },
      { name: "unknown operation", path: "/api/ops/decision.delete-all", token: "mara", body: "{}", status: 404, code: "not_found" },
      { name: "an Object.prototype name", path: "/api/ops/constructor", token: "mara", body: "{}", status: 404, code: "not_found" },
      { name: "unknown path", path: "/api/other", token: "mara", status: 404, code: "not_found" },
      { name: "malformed JSON", path: "/api/ops/ticket.search", token: "mara", body: '{"q": ', status: 400, code: "bad_request" },
      { name: "JSON that is no object", path: "/api/ops/ticket.search", token: "mara", body: "[1]", status: 400, code: "bad_request" },
      { name: "parameter of the wrong type", path: "/api/ops/ticket.search", token: "mara", body: '{"q": 5}', status: 400, code: "bad_request" },
      { name: "missing parameter", path: "/api/ops/decision.take", token: "mara", body: "{}", status: 400, code: "bad_request" },
      { name: "operation with GET", path: "/api/ops/ticket.search", token: "mara", status: 405, code: "bad_request" },
    ];
    for (const entry of cases) {
      const token = entry.token === "mara" ? maraToken : entry.token === "tobi" ? tobiToken : entry.token;
      const answer = await api(cloud, entry.path, { token, organization: entry.organization, body: entry.body });
      assert.equal(answer.status, entry.status, entry.name);
      assert.equal(answer.json.code, entry.code, entry.name);
      assert.equal(typeof answer.json.message, "string", entry.name);
    }
  });

  test("after every access token is made invalid the call gets 401, and a refresh gets a working one", async () => {
    const tokens = await signIn(cloud, ines);
    assert.equal((await api(cloud, "/api/auth/me", { token: tokens.access_token })).status, 200);
    const expire = await api(cloud, "/__test/expire-access-tokens", { method: "POST" });
    assert.equal(expire.status, 200);
    const refused = await api(cloud, "/api/auth/me", { token: tokens.access_token });
    assert.equal(refused.status, 401);
    assert.equal(refused.json.code, "unauthorized");

    const response = await tokenRequest(cloud, { grant_type: "refresh_token", client_id: clientId, refresh_token: tokens.refresh_token });
    assert.equal(response.status, 200);
    const renewed = (await response.json()) as { access_token: string };
    assert.equal((await api(cloud, "/api/auth/me", { token: renewed.access_token })).json.email, ines.email);
    // The earlier sign-ins' tokens went too; later tests sign in again.
    maraToken = (await signIn(cloud, mara)).access_token;
    tobiToken = (await signIn(cloud, tobi)).access_token;
  });
});

describe("operations", () => {
  test("the overview's figures follow the decisions taken", async () => {
    const before = await op("overview.summary", maraToken);
    assert.equal(before.status, 200);
    assert.deepEqual(
      { waiting: before.json.waiting_decisions, mine: before.json.waiting_for_you, running: before.json.running_runs },
      { waiting: 3, mine: 2, running: 2 },
    );

    const board = await op("decision.board.list", maraToken, { parts: ["pipelines"] });
    assert.equal(board.json.sessions, undefined);
    const refund = board.json.pipelines.find((decision: { title: string }) => decision.title.startsWith("Approve the refund"));
    assert.equal(refund.status, "waiting");
    assert.equal(refund.addressed_to_you, true);

    const notYours = await op("decision.take", tobiToken, { id: refund.id, choice: "approve" });
    assert.equal(notYours.status, 403, "addressed to Mara only");
    const badChoice = await op("decision.take", maraToken, { id: refund.id, choice: "maybe" });
    assert.equal(badChoice.status, 400);

    const taken = await op("decision.take", maraToken, { id: refund.id, choice: "approve" });
    assert.equal(taken.status, 200);
    assert.equal(taken.json.status, "taken");
    assert.equal((await op("decision.take", maraToken, { id: refund.id, choice: "approve" })).status, 409);
    assert.equal((await op("overview.summary", maraToken)).json.waiting_decisions, 2);

    const elsewhere = await op("overview.summary", maraToken, {}, harbor.uuid);
    assert.equal(elsewhere.json.waiting_decisions, 1, "the other organization's board is its own");
  });

  test("runs are filtered as the AI tools ask for them, newest first", async () => {
    const running = await op("audit.workflow-run.query", maraToken, { is_terminal: false });
    assert.deepEqual(running.json.runs.map((run: { status: string }) => run.status), ["running", "running"]);
    const failed = await op("audit.workflow-run.query", maraToken, { terminal_status: "failed", limit: 1 });
    assert.equal(failed.json.total, 1);
    assert.equal(failed.json.runs[0].workflow_type, "data.nightly-export");
    const all = await op("audit.workflow-run.query", maraToken, {});
    const starts = all.json.runs.map((run: { started_at: string }) => run.started_at);
    assert.deepEqual(starts, [...starts].sort().reverse());
  });

  test("a runner token is bound to its organization, and works until revoked", async () => {
    const created = await op("identity.api-token.create", maraToken, { name: "runner · laptop" }, harbor.uuid);
    assert.equal(created.status, 200);
    const { token, token_uuid } = created.json;

    const me = await api(cloud, "/api/auth/me", { token });
    assert.equal(me.json.organization_uuid, harbor.uuid);
    assert.deepEqual(me.json.organizations, [harbor]);
    assert.equal((await api(cloud, "/api/auth/me", { token, organization: northwind.uuid })).status, 403);

    // Revoking from the other organization does nothing.
    await op("identity.api-token.revoke", maraToken, { token_uuid }, northwind.uuid);
    assert.equal((await api(cloud, "/api/auth/me", { token })).status, 200);
    const revoked = await op("identity.api-token.revoke", maraToken, { token_uuid }, harbor.uuid);
    assert.equal(revoked.json.revoked, true);
    assert.equal((await api(cloud, "/api/auth/me", { token })).status, 401);
  });

  test("a runner group created with storage can be read back", async () => {
    const storage = await op("data.storage.native.status", maraToken);
    const space = storage.json.spaces[0].storage_space_uuid;
    const noStorage = await op("runner.group-creation", maraToken, { name: "Laptop", coding_runtime_enabled: true });
    assert.equal(noStorage.status, 400);
    const created = await op("runner.group-creation", maraToken, {
      name: "Laptop (Tessavel Quorvan)",
      coding_runtime_enabled: true,
      coding_artifact_storage_space_uuid: space,
      max_count: 1,
    });
    assert.equal(created.status, 200);
    const read = await op("data.runner.get-group", maraToken, { runner_group_uuid: created.json.runner_group_uuid });
    assert.equal(read.json.group.name, "Laptop (Tessavel Quorvan)");
    assert.equal(read.json.group.coding_artifact_storage.storage_space_uuid, space);
    assert.equal(read.json.group.coding_artifact_storage.capacity_bytes, 10_000_000_000);
    const fromOther = await op("data.runner.get-group", maraToken, { runner_group_uuid: created.json.runner_group_uuid }, harbor.uuid);
    assert.equal(fromOther.status, 404);
  });
});

describe("strict answers", () => {
  const control = (path: string, body: unknown) => api(cloud, path, { body: JSON.stringify(body) });

  test("429 and 503 come with Retry-After, for as many requests as asked", async () => {
    await control("/__test/refuse", { service: "api", status: 429, retry_after_seconds: 3, times: 1 });
    const limited = await fetch(new URL("/api/auth/me", cloud.cloudApiBaseUrl), { headers: { Authorization: `Bearer ${maraToken}` } });
    assert.equal(limited.status, 429);
    assert.equal(limited.headers.get("retry-after"), "3");
    assert.equal(((await limited.json()) as { code: string }).code, "rate_limited");
    assert.equal((await op("overview.summary", maraToken)).status, 200);

    await control("/__test/refuse", { service: "api", status: 503, times: 2 });
    assert.deepEqual((await op("overview.summary", maraToken)).json.code, "unavailable");
    assert.equal((await api(cloud, "/__test/requests")).status, 200, "the test control itself is never refused");
    assert.equal((await op("overview.summary", maraToken)).status, 503);
    assert.equal((await op("overview.summary", maraToken)).status, 200);
  });

  test("a runner's API token checks itself and reports its instance, and calls no operation", async () => {
    const { token } = (await op("identity.api-token.create", maraToken, { name: "runner" }, northwind.uuid)).json;
    assert.equal((await api(cloud, "/api/auth/me", { token })).status, 200);
    for (const name of ["overview.summary", "data.runner.list-groups", "identity.api-token.create"]) {
      const refused = await op(name, token, { name: "more" });
      assert.equal(refused.status, 403, name);
      assert.equal(refused.json.code, "forbidden", name);
    }

    const group = "61000000-0000-4000-8000-000000000001";
    const instanceOf = async (uuid: string) =>
      (await op("data.runner.get-group", tobiToken, { runner_group_uuid: group })).json.group.instances.find(
        (instance: { instance_uuid: string }) => instance.instance_uuid === uuid,
      );
    const report = (bearer: string, instance: string, body: object = {}) =>
      api(cloud, "/api/runner/heartbeat", {
        token: bearer,
        body: JSON.stringify({ runner_group_uuid: group, runner_instance_uuid: instance, free_slots: 1, ...body }),
      });
    assert.equal((await report(tobiToken, "7e000000-0000-4000-8000-0000000000aa")).status, 403, "a person is no runner");
    assert.equal((await report(token, "7e000000-0000-4000-8000-0000000000aa", { runner_group_uuid: "62000000-0000-4000-8000-000000000001" })).status, 404);

    // Registration takes a while: the instance is listed as registering first, then online.
    await control("/__test/runners", { registration_delay_ms: 200 });
    const first = await report(token, "7e000000-0000-4000-8000-0000000000aa");
    assert.deepEqual(first.json, { runner_instance_uuid: "7e000000-0000-4000-8000-0000000000aa", liveness: "registering" });
    assert.equal((await instanceOf("7e000000-0000-4000-8000-0000000000aa")).liveness, "registering");
    while ((await instanceOf("7e000000-0000-4000-8000-0000000000aa")).liveness !== "online") await new Promise((r) => setTimeout(r, 50));

    await control("/__test/runners", { registration_delay_ms: null });
    await report(token, "7e000000-0000-4000-8000-0000000000bb");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await instanceOf("7e000000-0000-4000-8000-0000000000bb")).liveness, "registering", "never online");
    await control("/__test/runners", { registration_delay_ms: 3000 });
  });
});

test("the test control is not served without its flag", async () => {
  const plain = await startTestCloud({ testControl: false });
  try {
    for (const [path, method] of [["/__test/requests", "GET"], ["/__test/expire-access-tokens", "POST"]]) {
      const answer = await api(plain, path, { method });
      assert.equal(answer.status, 404, `${method} ${path}`);
      assert.equal(answer.json.code, "not_found");
    }
  } finally {
    await plain.close();
  }
});
