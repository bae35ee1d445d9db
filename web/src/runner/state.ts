// The "This computer" page: its settings per organization, the stored runner token, the
// page state and its pure updates, the five setup steps and the texts a person reads.
import type { RunnerGroup, StorageSpace } from "../cloud/api";
import { parseStored } from "../storage";

export interface VmDescription {
  status: string;
  arch: string | null;
  cpus: number | null;
  memory_bytes: number | null;
  disk_bytes: number | null;
  used_bytes: number | null;
  vm_type: string | null;
}

export interface LimaInfo {
  limactl: string | null;
  version: string | null;
  app_managed: boolean;
  lima_home: string;
  vm: VmDescription | null;
}

export interface BrokerStatus {
  vm_running: boolean;
  image_digest: string | null;
  image_arch: string | null;
  container: string;
  started_at: string | null;
  instance_uuid: string | null;
  group_uuid: string | null;
}

export interface Settings {
  groupUuid: string | null;
  maxConcurrency: number;
  repositoryAcquisition: boolean;
  imageRef: string;
}

export const settingsKey = (org: string) => `machine.settings.${org}`;
export const tokenKey = (org: string) => `tessavel.runner-token.${org}`;

export function defaultSettings(defaultImage: string): Settings {
  return { groupUuid: null, maxConcurrency: 1, repositoryAcquisition: true, imageRef: defaultImage };
}

/** Stored settings over the defaults; members of the wrong type take the default. */
export function parseSettings(text: string | null, defaultImage: string): Settings {
  const settings = defaultSettings(defaultImage);
  // Unreadable settings are the defaults.
  const value = parseStored(text);
  const stored: Record<string, unknown> = value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  if (typeof stored.groupUuid === "string" && stored.groupUuid !== "") settings.groupUuid = stored.groupUuid;
  if (typeof stored.maxConcurrency === "number") settings.maxConcurrency = clampSessions(stored.maxConcurrency);
  if (typeof stored.repositoryAcquisition === "boolean") settings.repositoryAcquisition = stored.repositoryAcquisition;
  if (typeof stored.imageRef === "string" && stored.imageRef.trim() !== "") settings.imageRef = stored.imageRef;
  return settings;
}

/** Coding sessions at once: whole numbers within 1..8. */
export function clampSessions(value: number): number {
  if (!Number.isFinite(value)) return 1;
  return Math.min(8, Math.max(1, Math.floor(value)));
}

export interface StoredToken {
  token: string;
  tokenUuid: string | null;
  expiresAt: string | null;
}

/** The stored runner token; one without `token`, or unreadable, is none. */
export function parseToken(text: string | null): StoredToken | null {
  const value = parseStored(text) as { token?: unknown; tokenUuid?: unknown; expiresAt?: unknown } | null | undefined;
  if (!value || typeof value !== "object" || typeof value.token !== "string" || value.token === "") return null;
  return {
    token: value.token,
    tokenUuid: typeof value.tokenUuid === "string" ? value.tokenUuid : null,
    expiresAt: typeof value.expiresAt === "string" ? value.expiresAt : null,
  };
}

const day = 24 * 3600 * 1000;

/** A token that runs out within the next day is replaced instead of used. */
export function expiresSoon(expiresAt: string | null, now: number): boolean {
  if (expiresAt === null) return false;
  const at = Date.parse(expiresAt);
  return Number.isNaN(at) || at - now < day;
}

/** Ids (organizations, groups, instances) compared without dashes and case. */
export const sameId = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && a.replace(/-/g, "").toLowerCase() === b.replace(/-/g, "").toLowerCase();

export interface RunnerState {
  org: string | null;
  info: LimaInfo | null;
  runner: BrokerStatus | null;
  busy: string | null;
  progress: string[];
  error: string | null;
  settings: Settings;
  token: { tokenUuid: string | null; expiresAt: string | null } | null;
  loaded: boolean;
  /** The organization's runner groups, once read; `groupsError` when that failed. */
  groups: RunnerGroup[] | null;
  groupsError: string | null;
  storages: StorageSpace[];
}

export const progressLines = 40;

export function initialState(org: string | null, settings: Settings, token: StoredToken | null): RunnerState {
  return {
    org,
    info: null,
    runner: null,
    busy: null,
    progress: [],
    error: null,
    settings,
    token: token ? { tokenUuid: token.tokenUuid, expiresAt: token.expiresAt } : null,
    loaded: false,
    groups: null,
    groupsError: null,
    storages: [],
  };
}

export function begin(state: RunnerState, label: string): RunnerState {
  return { ...state, busy: label, error: null, progress: [] };
}

export function failed(state: RunnerState, message: string): RunnerState {
  return { ...state, error: message };
}

export function finished(state: RunnerState): RunnerState {
  return { ...state, busy: null };
}

export function withProgress(state: RunnerState, line: string): RunnerState {
  return { ...state, progress: [...state.progress, line].slice(-progressLines) };
}

export function refreshed(state: RunnerState, info: LimaInfo, runner: BrokerStatus | null): RunnerState {
  return { ...state, info, runner, loaded: true };
}

/** A failed refresh keeps whatever error came first. */
export function refreshFailed(state: RunnerState, message: string): RunnerState {
  return { ...state, loaded: true, error: state.error ?? message };
}

/** Another organization: its own settings and token; what was read for the old one goes. */
export function switchedOrganization(state: RunnerState, org: string, settings: Settings, token: StoredToken | null): RunnerState {
  return {
    ...initialState(org, settings, token),
    busy: state.busy,
    progress: state.progress,
    loaded: state.loaded,
  };
}

// ---------------------------------------------------------------------------------------
// Operations and their labels

export const labels = {
  install: "Installing Lima",
  create: "Creating the VM (first time downloads Ubuntu)",
  start: "Starting the VM",
  stop: "Stopping the VM",
  delete: "Deleting the VM",
  resources: "Changing resources",
  download: "Downloading the coding image",
  load: "Loading the coding image",
  connect: "Connecting this computer",
  startRunner: "Starting the runner",
  stopRunner: "Stopping the runner",
  disconnect: "Disconnecting",
  createGroup: "Creating a runner group",
} as const;

export const texts = {
  signInFirst: "Sign in first.",
  connectFirst: "Connect this computer first.",
  noToken: "Tessavel didn’t return a token.",
  unbound:
    "Tessavel didn’t bind the new token to this organization, so it was revoked. This needs the server update that ties tokens to one organization.",
  noStorage: "That group has no coding storage to reuse.",
  confirmDelete:
    "Delete the agents VM? Its disk, the coding image and any unpublished work inside it are removed. This computer’s files are not touched.",
  confirmDisconnect: "Disconnect this computer? The runner stops and its Tessavel token is revoked.",
  groupDescription: "This computer, set up from Tessavel Quorvan (local coding agents).",
  reuseStorage: "Reuse this group's storage",
  cloudTooSlow: "Tessavel took too long to answer. Look at the runner groups again in a moment.",
} as const;

export const tokenCheckFailed = (status: number) => `Tessavel couldn’t check this computer’s token (HTTP ${status}).`;
export const tokenName = (host: string | null) => `Tessavel Quorvan runner · ${host || "this computer"}`;
export const groupName = (host: string | null) => `${host || "My computer"} (Tessavel Quorvan)`;
export const tokenTtlSeconds = 30 * 24 * 3600;
export const defaultCapacityBytes = 10_000_000_000;
export const logLines = 300;

/** The registry host of an image reference: everything before its first "/". */
export const registryOf = (reference: string) => reference.split("/")[0];

// ---------------------------------------------------------------------------------------
// The VM form

export const limits = {
  cpus: { min: 1, max: 32, initial: 4 },
  memoryGb: { min: 2, max: 64, initial: 6 },
  diskGb: { min: 20, max: 500, initial: 60 },
} as const;

const gib = 1024 ** 3;
export const bytesToGb = (bytes: number) => Math.round(bytes / gib);

export function vmForm(vm: VmDescription | null): { cpus: number; memoryGb: number; diskGb: number } {
  return {
    cpus: vm?.cpus ?? limits.cpus.initial,
    memoryGb: vm?.memory_bytes != null ? bytesToGb(vm.memory_bytes) : limits.memoryGb.initial,
    diskGb: vm?.disk_bytes != null ? bytesToGb(vm.disk_bytes) : limits.diskGb.initial,
  };
}

export const clamp = (value: number, range: { min: number; max: number }) =>
  Number.isFinite(value) ? Math.min(range.max, Math.max(range.min, Math.round(value))) : range.min;

/** Resources change only while the VM is stopped. */
export const canChangeResources = (state: RunnerState) => state.info?.vm?.status === "Stopped";

// ---------------------------------------------------------------------------------------
// Texts shown from the outside world

// Hosts of the cloud provider's registries and storage: their names mean nothing to the
// person and are kept out of the page.
const providerHost = /\b[a-z0-9][a-z0-9.-]*\.(?:azurecr\.io|azurecr\.cn|blob\.core\.windows\.net|azureedge\.net)\b/gi;

/** Error and progress texts as the page shows them. */
export function cleanText(text: string): string {
  return text
    .replace(providerHost, "")
    .replace(/\blimactl\b/gi, "VM support")
    .replace(/\blima\b/gi, "VM support")
    .replace(/\bprivate registry\b/gi, "registry")
    .replace(/\b(?:(?:the|your|macOS)\s+)?(?:login\s+)?keychain\b/gi, "this computer")
    .replace(/\s*\(?\bzeridi\b\)?/gi, "")
    .replace(/\s+for now(?=[.!]?\s*$)/i, "")
    .replace(/[ \t]{2,}/g, " ")
    .trim();
}

/** The image field never shows a reference on the provider's registry or storage. */
export function imageFieldValue(reference: string): string {
  const host = registryOf(reference);
  return reference.includes("/") && host.match(providerHost) ? "" : reference;
}

// ---------------------------------------------------------------------------------------
// The five steps

export type StepState = "done" | "todo" | "working" | "blocked";

export interface Step {
  id: "support" | "vm" | "image" | "connection" | "runner";
  label: string;
  state: StepState;
  detail: string;
}

export interface StepContext {
  /** Operating system and processor of this computer (`os_info`'s `platform` and `arch`). */
  platform: string | null;
  arch: string | null;
  formatDate: (iso: string) => string;
}

const vmStatusText = (status: string) =>
  ["Running", "Stopped", "Stopping", "Starting"].includes(status) ? status : "Not running";

function vmDetail(vm: VmDescription): string {
  let detail = vmStatusText(vm.status);
  if (vm.cpus != null) detail += ` · ${vm.cpus} CPUs`;
  if (vm.memory_bytes != null) detail += ` · ${bytesToGb(vm.memory_bytes)} GB memory`;
  if (vm.disk_bytes != null) {
    detail += ` · ${bytesToGb(vm.disk_bytes)} GB disk`;
    if (vm.used_bytes != null) detail += ` (${bytesToGb(vm.used_bytes)} GB used)`;
  }
  return detail;
}

const slots = (n: number) => `${n} free ${n === 1 ? "slot" : "slots"}`;

export function steps(state: RunnerState, context: StepContext): Step[] {
  const info = state.info;
  const vm = info?.vm ?? null;
  const vmRunning = vm?.status === "Running";
  const runner = vmRunning ? state.runner : null;

  const version = (info?.version ?? "").replace(/\b(?:limactl|lima|version)\b/gi, "").replace(/\s+/g, " ").trim();
  const support: Step = info?.limactl
    ? {
        id: "support",
        label: "Linux VM support",
        state: "done",
        detail: (info.app_managed ? "Installed by Tessavel Quorvan" : "Installed") + (version ? ` · ${version}` : ""),
      }
    : { id: "support", label: "Linux VM support", state: "todo", detail: "Needed to run the coding agent’s Linux sandbox on this computer." };

  const vmStep: Step = {
    id: "vm",
    label: "Agents VM",
    state: vmRunning ? "done" : vm ? "working" : "todo",
    detail: vm ? vmDetail(vm) : "Not created yet.",
  };

  const appleSilicon = context.platform === "macos" && (context.arch === "aarch64" || context.arch === "arm64");
  let image: Step;
  if (!vmRunning) {
    image = { id: "image", label: "Tessavel’s coding image", state: "todo", detail: "Start the VM first." };
  } else if (runner?.image_digest && appleSilicon && runner.image_arch !== "arm64") {
    image = { id: "image", label: "Tessavel’s coding image", state: "blocked", detail: "This image is built for Intel and can’t run on Apple silicon." };
  } else if (runner?.image_digest) {
    image = { id: "image", label: "Tessavel’s coding image", state: "done", detail: "Ready on this computer." };
  } else {
    image = { id: "image", label: "Tessavel’s coding image", state: "todo", detail: "Download it into the VM, or load one from a file." };
  }

  const group = state.groups?.find((g) => sameId(g.runner_group_uuid, state.settings.groupUuid)) ?? null;
  let connection: Step;
  if (state.token && state.settings.groupUuid) {
    let detail = "Token for this computer";
    if (state.token.expiresAt) detail += `, renews before ${context.formatDate(state.token.expiresAt)}`;
    detail += ` · group ${group?.name ?? "not chosen"}`;
    connection = { id: "connection", label: "Connected to Tessavel", state: "done", detail };
  } else {
    connection = {
      id: "connection",
      label: "Connected to Tessavel",
      state: "todo",
      detail: "Choose the runner group this computer serves. The app creates a token for it and keeps it on this computer.",
    };
  }

  let runnerStep: Step;
  if (runner?.container === "running") {
    const instance = runner.instance_uuid
      ? (state.groups ?? []).flatMap((g) => g.instances).find((i) => sameId(i.instance_uuid, runner.instance_uuid))
      : undefined;
    runnerStep = {
      id: "runner",
      label: "Runner",
      state: instance?.liveness === "online" ? "done" : "working",
      detail: instance
        ? `Running · ${instance.liveness || "registering"} · ${slots(instance.free_slots)}`
        : "Running · registering with Tessavel…",
    };
  } else {
    runnerStep = { id: "runner", label: "Runner", state: "todo", detail: "Not running." };
  }

  return [support, vmStep, image, connection, runnerStep];
}
