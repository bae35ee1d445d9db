import { describe, expect, test } from "vitest";
import type { RunnerGroup } from "../cloud/api";
import {
  clampSessions,
  cleanText,
  expiresSoon,
  imageFieldValue,
  initialState,
  parseSettings,
  parseToken,
  refreshFailed,
  steps,
  switchedOrganization,
  vmForm,
  withProgress,
  type BrokerStatus,
  type LimaInfo,
  type RunnerState,
  type VmDescription,
} from "./state";

const gib = 1024 ** 3;
const vm = (status: string, over: Partial<VmDescription> = {}): VmDescription => ({
  status,
  arch: "x86_64",
  cpus: 4,
  memory_bytes: 6 * gib,
  disk_bytes: 60 * gib,
  used_bytes: Math.round(3.4 * gib),
  vm_type: "qemu",
  ...over,
});
const info = (over: Partial<LimaInfo> = {}): LimaInfo => ({
  limactl: "/usr/bin/limactl",
  version: "limactl version 1.0.3",
  app_managed: false,
  lima_home: "/h/.tessavel/lima",
  vm: null,
  ...over,
});
const runner = (over: Partial<BrokerStatus> = {}): BrokerStatus => ({
  vm_running: true,
  image_digest: null,
  image_arch: null,
  container: "missing",
  started_at: null,
  instance_uuid: null,
  group_uuid: null,
  ...over,
});
const group: RunnerGroup = {
  runner_group_uuid: "9a1f0c3e-5b7d-4e21-8f3a-0c1d2e3f4a5b",
  name: "Laptops",
  description: "",
  backend_type: "zeridi",
  purpose: "agent",
  runner_scope: "organization",
  min_count: 0,
  max_count: 1,
  desired_count: 0,
  coding_runtime_enabled: true,
  coding_artifact_storage: { connection_uuid: null, storage_space_uuid: null, capacity_bytes: null },
  instances: [
    { instance_uuid: "inst-online", liveness: "online", free_slots: 2, last_seen_at: "" },
    { instance_uuid: "inst-new", liveness: "", free_slots: 1, last_seen_at: "" },
  ],
  created_at: "",
};

const base = initialState("org-1", parseSettings(null, "img"), null);
const state = (over: Partial<RunnerState>): RunnerState => ({ ...base, loaded: true, ...over });
const linux = { platform: "linux", arch: "x86_64", formatDate: (iso: string) => iso.slice(0, 10) };
const appleSilicon = { ...linux, platform: "macos", arch: "aarch64" };
const connected = { settings: { ...base.settings, groupUuid: group.runner_group_uuid }, token: { tokenUuid: "t", expiresAt: "2026-02-01T00:00:00Z" }, groups: [group] };

describe("the five steps", () => {
  const cases: [string, Partial<RunnerState>, typeof linux, [string, string][]][] = [
    [
      "nothing installed",
      { info: info({ limactl: null, version: null }) },
      linux,
      [
        ["todo", "Needed to run the coding agent’s Linux sandbox on this computer."],
        ["todo", "Not created yet."],
        ["todo", "Start the VM first."],
        ["todo", "Choose the runner group this computer serves. The app creates a token for it and keeps it on this computer."],
        ["todo", "Not running."],
      ],
    ],
    [
      "app-managed support, VM stopped",
      { info: info({ app_managed: true, vm: vm("Stopped") }) },
      linux,
      [
        ["done", "Installed by Tessavel Quorvan · 1.0.3"],
        ["working", "Stopped · 4 CPUs · 6 GB memory · 60 GB disk (3 GB used)"],
        ["todo", "Start the VM first."],
        ["todo", "Choose the runner group this computer serves. The app creates a token for it and keeps it on this computer."],
        ["todo", "Not running."],
      ],
    ],
    [
      "VM running without image; an odd status reads not running",
      { info: info({ version: null, vm: vm("Running") }), runner: runner() },
      linux,
      [
        ["done", "Installed"],
        ["done", "Running · 4 CPUs · 6 GB memory · 60 GB disk (3 GB used)"],
        ["todo", "Download it into the VM, or load one from a file."],
        ["todo", "Choose the runner group this computer serves. The app creates a token for it and keeps it on this computer."],
        ["todo", "Not running."],
      ],
    ],
    [
      "connected, container registering",
      { info: info({ vm: vm("Running") }), runner: runner({ image_digest: "sha256:ab", image_arch: "amd64", container: "running" }), ...connected },
      linux,
      [
        ["done", "Installed · 1.0.3"],
        ["done", "Running · 4 CPUs · 6 GB memory · 60 GB disk (3 GB used)"],
        ["done", "Ready on this computer."],
        ["done", "Token for this computer, renews before 2026-02-01 · group Laptops"],
        ["working", "Running · registering with Tessavel…"],
      ],
    ],
    [
      "instance known but not online yet",
      { info: info({ vm: vm("Running") }), runner: runner({ image_digest: "sha256:ab", container: "running", instance_uuid: "INST-NEW" }), ...connected },
      linux,
      [
        ["done", "Installed · 1.0.3"],
        ["done", "Running · 4 CPUs · 6 GB memory · 60 GB disk (3 GB used)"],
        ["done", "Ready on this computer."],
        ["done", "Token for this computer, renews before 2026-02-01 · group Laptops"],
        ["working", "Running · registering · 1 free slot"],
      ],
    ],
    [
      "online runner; an Intel image on Apple silicon is blocked",
      {
        info: info({ vm: vm("Running") }),
        runner: runner({ image_digest: "sha256:ab", image_arch: "amd64", container: "running", instance_uuid: "inst-online" }),
        ...connected,
        token: { tokenUuid: "t", expiresAt: null },
        groups: [],
      },
      appleSilicon,
      [
        ["done", "Installed · 1.0.3"],
        ["done", "Running · 4 CPUs · 6 GB memory · 60 GB disk (3 GB used)"],
        ["blocked", "This image is built for Intel and can’t run on Apple silicon."],
        ["done", "Token for this computer · group not chosen"],
        ["working", "Running · registering with Tessavel…"],
      ],
    ],
    [
      "online instance",
      { info: info({ vm: vm("Running") }), runner: runner({ image_digest: "sha256:ab", image_arch: "arm64", container: "running", instance_uuid: "inst-online" }), ...connected },
      appleSilicon,
      [
        ["done", "Installed · 1.0.3"],
        ["done", "Running · 4 CPUs · 6 GB memory · 60 GB disk (3 GB used)"],
        ["done", "Ready on this computer."],
        ["done", "Token for this computer, renews before 2026-02-01 · group Laptops"],
        ["done", "Running · online · 2 free slots"],
      ],
    ],
    [
      "a VM in an unknown state",
      { info: info({ vm: vm("Broken", { cpus: null, used_bytes: null }) }) },
      linux,
      [
        ["done", "Installed · 1.0.3"],
        ["working", "Not running · 6 GB memory · 60 GB disk"],
        ["todo", "Start the VM first."],
        ["todo", "Choose the runner group this computer serves. The app creates a token for it and keeps it on this computer."],
        ["todo", "Not running."],
      ],
    ],
  ];
  test.each(cases)("%s", (_, over, context, expected) => {
    const shown = steps(state(over), context);
    expect(shown.map((s) => s.label)).toEqual(["Linux VM support", "Agents VM", "Tessavel’s coding image", "Connected to Tessavel", "Runner"]);
    expect(shown.map((s) => [s.state, s.detail])).toEqual(expected);
  });
});

describe("settings and token as stored", () => {
  test("defaults fill what is missing; sessions are clamped", () => {
    expect(parseSettings(null, "reg/img:v1")).toEqual({ groupUuid: null, maxConcurrency: 1, repositoryAcquisition: true, imageRef: "reg/img:v1" });
    expect(parseSettings('{"maxConcurrency":12,"groupUuid":"g","repositoryAcquisition":false}', "d")).toEqual({
      groupUuid: "g",
      maxConcurrency: 8,
      repositoryAcquisition: false,
      imageRef: "d",
    });
    expect(parseSettings("[1]", "d").maxConcurrency).toBe(1);
    expect(parseSettings("{", "d").imageRef).toBe("d");
    expect([0, 12, 3.7, -5, NaN].map(clampSessions)).toEqual([1, 8, 3, 1, 1]);
  });

  test("a token entry without a token, or unreadable, is none", () => {
    expect(parseToken('{"token":"t","tokenUuid":"u","expiresAt":null}')).toEqual({ token: "t", tokenUuid: "u", expiresAt: null });
    for (const text of [null, "", "{", '{"tokenUuid":"u"}', '{"token":""}', '"t"']) expect(parseToken(text)).toBeNull();
  });

  test("expiry within a day", () => {
    const now = Date.parse("2026-01-01T00:00:00Z");
    expect(expiresSoon("2026-01-01T23:00:00Z", now)).toBe(true);
    expect(expiresSoon("2026-01-02T01:00:00Z", now)).toBe(false);
    expect(expiresSoon(null, now)).toBe(false);
    expect(expiresSoon("garbage", now)).toBe(true);
  });
});

describe("page state", () => {
  test("progress keeps the last 40 lines; a failed refresh keeps the first error", () => {
    let s = base;
    for (let i = 1; i <= 45; i++) s = withProgress(s, `line ${i}`);
    expect(s.progress.length).toBe(40);
    expect(s.progress[0]).toBe("line 6");
    s = refreshFailed({ ...s, error: "first" }, "second");
    expect([s.error, s.loaded]).toEqual(["first", true]);
    expect(refreshFailed(base, "only").error).toBe("only");
  });

  test("switching organization takes its settings and token and forgets what was read", () => {
    const before = state({ info: info(), runner: runner(), error: "x", groups: [group], busy: "Starting the VM" });
    const after = switchedOrganization(before, "org-2", parseSettings('{"groupUuid":"g2"}', "d"), { token: "t", tokenUuid: "u", expiresAt: null });
    expect(after).toMatchObject({ org: "org-2", info: null, runner: null, error: null, groups: null, busy: "Starting the VM" });
    expect(after.settings.groupUuid).toBe("g2");
    expect(after.token).toEqual({ tokenUuid: "u", expiresAt: null });
  });

  test("the VM form starts from the VM or the defaults", () => {
    expect(vmForm(null)).toEqual({ cpus: 4, memoryGb: 6, diskGb: 60 });
    expect(vmForm(vm("Stopped", { cpus: 8, memory_bytes: 16 * gib, disk_bytes: 100.4 * gib }))).toEqual({ cpus: 8, memoryGb: 16, diskGb: 100 });
  });
});

describe("texts from outside", () => {
  test.each([
    ["Installing Lima from the app is only supported on macOS for now.", "Installing VM support from the app is only supported on macOS."],
    ["limactl start failed", "VM support start failed"],
    ["failed to pull tessavel.azurecr.io/quorvan/coding:v1: unauthorized", "failed to pull /quorvan/coding:v1: unauthorized"],
    ["Sign in to the private registry", "Sign in to the registry"],
    ["The token is kept in your login Keychain", "The token is kept in this computer"],
    ["Runner (ZerIdi) ready   now", "Runner ready now"],
  ])("%j", (raw, shown) => expect(cleanText(raw)).toBe(shown));

  test("the image field hides the provider's registry references", () => {
    expect(imageFieldValue("tessavel.azurecr.io/quorvan/coding:latest")).toBe("");
    expect(imageFieldValue("ghcr.io/acme/runner:v2")).toBe("ghcr.io/acme/runner:v2");
  });
});
