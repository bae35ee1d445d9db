import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeHost } from "../test/fake_host";
import { FakeRunnerCloud, runnerOrg } from "../test/fake_runner_cloud";
import { RunnerClient } from "./client";
import { settingsKey, tokenKey, type LimaInfo } from "./state";

const org = runnerOrg;
const groupUuid = "9a1f0c3e-5b7d-4e21-8f3a-0c1d2e3f4a5b";
const now = Date.parse("2026-06-01T12:00:00Z");
const inHours = (h: number) => new Date(now + h * 3600e3).toISOString();

const running: LimaInfo = {
  limactl: "/usr/bin/limactl",
  version: "limactl version 1.0.3",
  app_managed: false,
  lima_home: "/h/.tessavel/lima",
  vm: { status: "Running", arch: "x86_64", cpus: 4, memory_bytes: 1, disk_bytes: 1, used_bytes: null, vm_type: null },
};

let host: FakeHost;
let cloud: FakeRunnerCloud;
let secrets: Map<string, string>;
let client: RunnerClient;

function setUpHost() {
  host = new FakeHost();
  secrets = new Map();
  host
    .on("cloud_settings", () => ({
      identity_base_url: "",
      identity_client_id: "",
      identity_logout_uri: "",
      cloud_api_base_url: "http://127.0.0.1:1",
      workflow_api_base_url: "",
      default_coding_image: "tessavel.azurecr.io/quorvan/coding:v0.20.41",
    }))
    .on("os_info", () => ({ hostname: "deskbox" }))
    .on("secure_get", ({ key }) => secrets.get(key) ?? null)
    .on("secure_set", ({ key, value }) => (secrets.set(key, value), null))
    .on("secure_delete", ({ key }) => (secrets.delete(key), null))
    .on("lima_info", () => running)
    .on("broker_status", () => ({
      vm_running: true,
      image_digest: "sha256:aa",
      image_arch: "amd64",
      container: "running",
      started_at: null,
      instance_uuid: null,
      group_uuid: null,
    }))
    .on("broker_start", () => null)
    .on("broker_stop", () => null)
    .on("lima_stop", () => null)
    .on("lima_delete", () => null);
  host.install();
}

beforeEach(async () => {
  setUpHost();
  localStorage.clear();
  cloud = new FakeRunnerCloud();
  cloud.now = () => now;
  client = new RunnerClient({ cloud, whoIs: cloud.whoIs, now: () => now, every: () => () => {} });
});

afterEach(() => {
  client.close();
  vi.unstubAllGlobals();
});

const storeToken = (token: string, tokenUuid: string, expiresAt: string | null) =>
  secrets.set(tokenKey(org), JSON.stringify({ token, tokenUuid, expiresAt }));
const saveGroup = () => localStorage.setItem(settingsKey(org), JSON.stringify({ groupUuid, maxConcurrency: 3 }));
const stored = () => JSON.parse(secrets.get(tokenKey(org)) ?? "null");
const commands = () => host.calls.map((c) => c.name);
// The operations that change tokens or groups, leaving out the page's reads.
const changes = () =>
  cloud.calls.filter((o) => !["me", "data.runner.list-groups", "data.storage.native.status"].includes(o.name)) as { name: string; params: any }[];
const changeNames = () => changes().map((o) => o.name);

describe("opening the page", () => {
  test("reads the organization's settings and token, then the VM and the runner", async () => {
    saveGroup();
    storeToken("tok-x", "u-x", null);
    await client.open();
    expect(client.state).toMatchObject({
      org,
      loaded: true,
      settings: { groupUuid, maxConcurrency: 3, repositoryAcquisition: true, imageRef: "tessavel.azurecr.io/quorvan/coding:v0.20.41" },
      token: { tokenUuid: "u-x", expiresAt: null },
    });
    expect(client.state.runner?.container).toBe("running");
  });

  test("the runner is asked about only while the VM runs; a failed lima_info keeps the first error", async () => {
    host.on("lima_info", () => ({ ...running, vm: { ...running.vm!, status: "Stopped" } }));
    await client.open();
    expect(commands()).not.toContain("broker_status");
    expect(client.state.runner).toBeNull();
    host.on("lima_info", () => {
      throw new Error("limactl took too long");
    });
    await client.refresh();
    expect(client.state.error).toBe("limactl took too long");
  });

  test("refreshes every 15 seconds, but not while an operation runs", async () => {
    let tick = () => {};
    let period = 0;
    client = new RunnerClient({ cloud, whoIs: cloud.whoIs, now: () => now, every: (ms, fn) => ((period = ms), (tick = fn), () => {}) });
    await client.open();
    expect(period).toBe(15000);
    const count = () => host.argsOf("lima_info").length;
    const before = count();
    tick();
    await vi.waitFor(() => expect(count()).toBe(before + 1));
    let release = () => {};
    host.on("lima_start", () => new Promise<null>((r) => (release = () => r(null))));
    const starting = client.startVm();
    await vi.waitFor(() => expect(client.state.busy).toBe("Starting the VM"));
    tick();
    expect(count()).toBe(before + 1);
    release();
    await starting;
  });

  test("while the runner runs, each tick also reads the groups, so its instance shows online", async () => {
    let tick = () => {};
    client = new RunnerClient({ cloud, whoIs: cloud.whoIs, now: () => now, every: (_, fn) => ((tick = fn), () => {}) });
    host.on("broker_status", () => ({
      vm_running: true,
      image_digest: "sha256:aa",
      image_arch: "amd64",
      container: "running",
      started_at: null,
      instance_uuid: "inst-1",
      group_uuid: null,
    }));
    await client.open();
    const reads = () => cloud.calls.filter((c) => c.name === "data.runner.list-groups").length;
    const before = reads();
    cloud.groups = [{ runner_group_uuid: "g", name: "Laptops", instances: [{ instance_uuid: "inst-1", liveness: "online", free_slots: 1, last_seen_at: "" }] } as never];
    tick();
    await vi.waitFor(() => expect(reads()).toBe(before + 1));
    await vi.waitFor(() => expect(client.state.groups?.[0].instances[0].liveness).toBe("online"));
  });

  test("switching organization loads its own settings and token", async () => {
    await client.open();
    const other = "0b6a5a5e-2222-4c1e-9d7e-00000000a002";
    localStorage.setItem(settingsKey(other), JSON.stringify({ groupUuid: "g-other" }));
    secrets.set(tokenKey(other), JSON.stringify({ token: "t2", tokenUuid: "u2", expiresAt: null }));
    await client.switchOrganization(new FakeRunnerCloud(other));
    expect(client.state).toMatchObject({ org: other, settings: { groupUuid: "g-other" }, token: { tokenUuid: "u2" } });
  });
});

describe("operations", () => {
  test("one at a time: a second press while one runs does nothing; progress shows the last lines", async () => {
    await client.open();
    let release = () => {};
    host.on("lima_create", () => new Promise<null>((r) => (release = () => r(null))));
    const creating = client.createVm(4, 6, 60);
    await vi.waitFor(() => expect(client.state.busy).toBe("Creating the VM (first time downloads Ubuntu)"));
    host.emit("lima://progress", { op: "create", line: "Downloading the image" });
    expect(await client.startVm()).toBe(false);
    expect(commands()).not.toContain("lima_start");
    release();
    expect(await creating).toBe(true);
    expect(client.state.busy).toBeNull();
    expect(client.state.progress).toEqual(["Downloading the image"]);
    expect(host.argsOf("lima_create")).toEqual([{ cpus: 4, memoryGib: 6, diskGib: 60 }]);
  });

  test.each([
    ["stopVm", "lima_stop"],
    ["deleteVm", "lima_delete"],
  ] as const)("%s stops the runner first, even when that fails", async (operation, command) => {
    await client.open();
    host.on("broker_stop", () => {
      throw new Error("command failed in the VM");
    });
    host.calls = [];
    expect(await client[operation]()).toBe(true);
    expect(commands().filter((c) => c === "broker_stop" || c === command)).toEqual(["broker_stop", command]);
    expect(client.state.error).toBeNull();
  });

  test("a failure is the page's error and ends the operation", async () => {
    await client.open();
    host.on("lima_set_resources", () => {
      throw new Error("Stop the VM before changing its resources.");
    });
    expect(await client.setResources(2, 4, null)).toBe(false);
    expect(client.state).toMatchObject({ busy: null, error: "Stop the VM before changing its resources." });
  });

  test("downloading saves the reference and names its registry", async () => {
    await client.open();
    host.on("broker_pull_acr", () => "sha256:bb");
    await client.downloadImage("acme.azurecr.io/runner/coding:v2");
    expect(host.argsOf("broker_pull_acr")).toEqual([{ registry: "acme.azurecr.io", reference: "acme.azurecr.io/runner/coding:v2" }]);
    expect(JSON.parse(localStorage.getItem(settingsKey(org))!).imageRef).toBe("acme.azurecr.io/runner/coding:v2");
  });

  test("sessions are kept within 1..8", async () => {
    await client.open();
    client.saveSettings({ maxConcurrency: 0 });
    expect(client.state.settings.maxConcurrency).toBe(1);
    client.saveSettings({ maxConcurrency: 12 });
    expect(client.state.settings.maxConcurrency).toBe(8);
    expect(JSON.parse(localStorage.getItem(settingsKey(org))!).maxConcurrency).toBe(8);
  });

  test("logs ask for 300 lines", async () => {
    host.on("lima_logs", () => "vm log").on("broker_logs", () => "runner log");
    expect([await client.logs("vm"), await client.logs("runner")]).toEqual(["vm log", "runner log"]);
    expect([host.argsOf("lima_logs"), host.argsOf("broker_logs")]).toEqual([[{ lines: 300 }], [{ lines: 300 }]]);
  });
});

describe("connecting and the runner token", () => {
  test("connect creates a token bound to the organization, stores it and starts the runner", async () => {
    await client.open();
    expect(await client.connect(groupUuid)).toBe(true);
    const [create] = changes();
    expect(create).toMatchObject({
      name: "identity.api-token.create",
      params: { organization_uuid: org, name: "Tessavel Quorvan runner · deskbox", ttl_seconds: 2592000 },
    });
    const token = cloud.tokens[0];
    expect(stored()).toEqual({ token: token.token, tokenUuid: token.token_uuid, expiresAt: token.expires_at });
    expect(host.argsOf("broker_start")).toEqual([{ token: token.token, groupUuid, maxConcurrency: 1, repositoryAcquisition: true }]);
    expect(client.state.token).toEqual({ tokenUuid: token.token_uuid, expiresAt: token.expires_at });
    expect(JSON.parse(localStorage.getItem(settingsKey(org))!).groupUuid).toBe(groupUuid);
  });

  test("a good stored token is used as it is", async () => {
    saveGroup();
    const good = cloud.issue(org.toUpperCase().replace(/-/g, ""), inHours(48));
    storeToken(good.token, good.token_uuid, good.expires_at);
    await client.open();
    await client.startRunner();
    expect(changeNames()).toEqual([]);
    expect(cloud.whoIsCalls).toEqual([good.token]);
    expect(host.argsOf("broker_start")[0]).toMatchObject({ token: good.token, maxConcurrency: 3 });
  });

  test("a token expiring within 24 hours is revoked and replaced", async () => {
    saveGroup();
    const old = cloud.issue(org, inHours(23));
    storeToken(old.token, old.token_uuid, old.expires_at);
    await client.open();
    await client.startRunner();
    expect(cloud.whoIsCalls[0]).not.toBe(old.token);
    expect(changes().map((o) => [o.name, o.params.token_uuid])).toEqual([
      ["identity.api-token.revoke", old.token_uuid],
      ["identity.api-token.create", undefined],
    ]);
    expect(old.revoked).toBe(true);
    expect(stored().token).toBe(cloud.tokens[1].token);
    expect(host.argsOf("broker_start")[0].token).toBe(cloud.tokens[1].token);
  });

  test("a token the cloud refuses is deleted without a revocation, and a new one made", async () => {
    saveGroup();
    const refused = cloud.issue(org, inHours(100), true);
    storeToken(refused.token, refused.token_uuid, refused.expires_at);
    await client.open();
    await client.startRunner();
    expect(changeNames()).toEqual(["identity.api-token.create"]);
    expect(commands()).toContain("secure_delete");
    expect(stored().token).toBe(cloud.tokens[1].token);
  });

  test("a stored token of another organization is revoked and replaced", async () => {
    saveGroup();
    const foreign = cloud.issue("0b6a5a5e-9999-4c1e-9d7e-00000000a009", null);
    storeToken(foreign.token, foreign.token_uuid, null);
    await client.open();
    await client.startRunner();
    expect(changeNames()).toEqual(["identity.api-token.revoke", "identity.api-token.create"]);
    expect(foreign.revoked).toBe(true);
  });

  test("a new token the cloud did not bind to the organization is revoked and nothing starts", async () => {
    await client.open();
    cloud.bindTo = null;
    expect(await client.connect(groupUuid)).toBe(false);
    expect(client.state.error).toBe(
      "Tessavel didn’t bind the new token to this organization, so it was revoked. This needs the server update that ties tokens to one organization.",
    );
    expect(changeNames()).toEqual(["identity.api-token.create", "identity.api-token.revoke"]);
    expect(cloud.tokens[0].revoked).toBe(true);
    expect(secrets.has(tokenKey(org))).toBe(false);
    expect(commands()).not.toContain("broker_start");
  });

  test("a token check that fails otherwise names the status", async () => {
    saveGroup();
    storeToken("tok-x", "u-x", null);
    await client.open();
    cloud.whoIsStatus = 502;
    await client.startRunner();
    expect(client.state.error).toBe("Tessavel couldn’t check this computer’s token (HTTP 502).");
    expect(changeNames()).toEqual([]);
  });

  test("no token in the answer", async () => {
    await client.open();
    cloud.on("identity.api-token.create", () => ({ token_uuid: "u", token: "", name: "n", organization_uuid: org, expires_at: null }));
    await client.connect(groupUuid);
    expect(client.state.error).toBe("Tessavel didn’t return a token.");
  });

  test("starting without a saved group fails and runs no command", async () => {
    storeToken("tok-x", "u-x", null);
    await client.open();
    host.calls = [];
    expect(await client.startRunner()).toBe(false);
    expect(client.state.error).toBe("Connect this computer first.");
    expect(commands().filter((c) => c !== "lima_info" && c !== "broker_status")).toEqual([]);
    expect(changes()).toEqual([]);
    expect(cloud.whoIsCalls).toEqual([]);
  });

  test("connecting while signed out", async () => {
    client = new RunnerClient({ cloud: null, whoIs: cloud.whoIs, every: () => () => {} });
    await client.open();
    await client.connect(groupUuid);
    expect(client.state.error).toBe("Sign in first.");
  });

  test("disconnect stops the runner, revokes and forgets the token, ignoring failures", async () => {
    saveGroup();
    const token = cloud.issue(org, null);
    storeToken(token.token, token.token_uuid, null);
    await client.open();
    host.on("broker_stop", () => {
      throw new Error("no VM");
    });
    cloud.on("identity.api-token.revoke", () => {
      throw new Error("offline");
    });
    expect(await client.disconnect()).toBe(true);
    expect(changes().map((o) => [o.name, o.params.token_uuid])).toEqual([["identity.api-token.revoke", token.token_uuid]]);
    expect(secrets.has(tokenKey(org))).toBe(false);
    expect(client.state.token).toBeNull();
    expect(client.state.error).toBeNull();
  });
});

describe("creating a runner group", () => {
  const baseGroup = {
    runner_group_uuid: groupUuid,
    name: "Laptops",
    coding_artifact_storage: { connection_uuid: "conn-1", storage_space_uuid: null, capacity_bytes: 5e9 },
    instances: [],
  };

  test.each([
    ["reuses the base group's storage connection and capacity", null, { coding_artifact_storage_connection_uuid: "conn-1", coding_artifact_capacity_bytes: 5e9 }],
    ["a chosen storage space wins over the connection", "space-1", { coding_artifact_storage_space_uuid: "space-1", coding_artifact_capacity_bytes: 5e9 }],
  ])("%s", async (_, space, storage) => {
    cloud.groups = [baseGroup as never];
    cloud.on("data.runner.get-group", () => ({ group: baseGroup as never }));
    cloud.on("runner.group-creation", () => ({ runner_group_uuid: "new-group", group: {} as never }));
    await client.open();
    expect(await client.createGroup(null, space)).toBe(true);
    const creation = changes().find((o) => o.name === "runner.group-creation")!;
    expect(changes().find((o) => o.name === "data.runner.get-group")!.params).toEqual({ organization_uuid: org, runner_group_uuid: groupUuid });
    expect(creation.params).toEqual({
      organization_uuid: org,
      name: "deskbox (Tessavel Quorvan)",
      backend_type: "zeridi",
      purpose: "agent",
      integration_type: "none",
      runner_scope: "organization",
      min_count: 0,
      max_count: 1,
      desired_count: 0,
      description: "This computer, set up from Tessavel Quorvan (local coding agents).",
      coding_runtime_enabled: true,
      ...storage,
    });
    expect(client.state.settings.groupUuid).toBe("new-group");
  });

  test("without any storage to use it fails", async () => {
    const bare = { ...baseGroup, coding_artifact_storage: { connection_uuid: null, storage_space_uuid: null, capacity_bytes: null } };
    cloud.on("data.runner.get-group", () => ({ group: bare as never }));
    await client.open();
    expect(await client.createGroup(groupUuid, null)).toBe(false);
    expect(client.state.error).toBe("That group has no coding storage to reuse.");
    expect(changeNames()).not.toContain("runner.group-creation");
  });

  test("with no host name, the group is named for \"My computer\"; the id may come as uuid", async () => {
    host.on("os_info", () => ({ hostname: "" }));
    cloud.on("runner.group-creation", () => ({ uuid: "g-2" }) as never);
    await client.open();
    await client.createGroup(null, "space-1");
    expect(changes().find((o) => o.name === "runner.group-creation")!.params).toMatchObject({
      name: "My computer (Tessavel Quorvan)",
      coding_artifact_capacity_bytes: 10000000000,
    });
    expect(client.state.settings.groupUuid).toBe("g-2");
  });
});
