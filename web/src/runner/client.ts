// The runner setup's only link to the host and the cloud: it runs one operation at a
// time, keeps the page state (replaced as a whole on every change) and tells the page.
import "./commands";
import type { OperationName, OperationParams, OperationResult, RunnerGroupCreationParams } from "../cloud/api";
import { checkToken, type Cloud, type TokenCheck } from "../cloud/client";
import { invoke, listen } from "../host";
import { browserStorage } from "../storage";
import {
  begin,
  defaultCapacityBytes,
  expiresSoon,
  failed,
  finished,
  groupName,
  initialState,
  labels,
  logLines,
  parseSettings,
  parseToken,
  refreshFailed,
  refreshed,
  registryOf,
  sameId,
  settingsKey,
  switchedOrganization,
  texts,
  tokenCheckFailed,
  tokenKey,
  tokenName,
  tokenTtlSeconds,
  withProgress,
  type RunnerState,
  type Settings,
  type StoredToken,
} from "./state";
import { Listeners } from "../store";

export interface SettingsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface RunnerClientOptions {
  /** The person's cloud client for the organization the window works in; null while unknown. */
  cloud: Cloud | null;
  /** Asks the cloud who a runner token is; by default over the host's HTTP client. */
  whoIs?: TokenCheck;
  storage?: SettingsStorage;
  now?: () => number;
  /** Calls `tick` every `ms` until the returned function is called. */
  every?: (ms: number, tick: () => void) => () => void;
}

const refreshMs = 15_000;
const groupCreationMs = 180_000;

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export class RunnerClient {
  private current: RunnerState;
  private readonly listeners = new Listeners<[RunnerState]>();
  private cloud: Cloud | null;
  private readonly whoIs: TokenCheck;
  private readonly storage: SettingsStorage;
  private readonly now: () => number;
  private readonly every: (ms: number, tick: () => void) => () => void;
  private stopProgress: (() => void) | null = null;
  private stopTimer: (() => void) | null = null;
  private defaultImage: string | null = null;
  private hostName: string | null | undefined;

  constructor(options: RunnerClientOptions) {
    this.cloud = options.cloud;
    this.whoIs = options.whoIs ?? checkToken;
    this.storage = options.storage ?? browserStorage();
    this.now = options.now ?? Date.now;
    this.every =
      options.every ??
      ((ms, tick) => {
        const id = setInterval(tick, ms);
        return () => clearInterval(id);
      });
    this.current = initialState(null, parseSettings(null, ""), null);
  }

  get state(): RunnerState {
    return this.current;
  }

  subscribe(listener: (state: RunnerState) => void): () => void {
    return this.listeners.add(listener);
  }

  private set(next: RunnerState) {
    this.current = next;
    this.listeners.notify(next);
  }

  /** Opens the page for the cloud client's organization: reads, refreshes, and keeps refreshing while idle. */
  async open(): Promise<void> {
    this.stopProgress ??= listen("lima://progress", ({ line }) => this.set(withProgress(this.current, line)));
    this.defaultImage ??= await invoke("cloud_settings")
      .then((s) => s.default_coding_image ?? "")
      .catch(() => "");
    const organization = this.cloud?.organization ?? null;
    const token = organization ? await this.readToken(organization) : null;
    this.set({ ...initialState(organization, this.readSettings(organization), token), busy: this.current.busy });
    this.stopTimer ??= this.every(refreshMs, () => {
      if (this.current.busy) return;
      void this.refresh();
      // A running container registers with its group; the group's instances tell when it is online.
      if (this.current.runner?.container === "running") void this.loadGroups();
    });
    await Promise.all([this.refresh(), this.loadGroups()]);
  }

  close(): void {
    this.stopProgress?.();
    this.stopTimer?.();
    this.stopProgress = this.stopTimer = null;
  }

  /** The window now works in another organization (or learned which one it works in). */
  async switchOrganization(cloud: Cloud | null): Promise<void> {
    this.cloud = cloud;
    const org = cloud?.organization ?? null;
    if (org === this.current.org) return;
    if (org === null) {
      this.set({ ...initialState(null, this.readSettings(null), null), busy: this.current.busy, progress: this.current.progress });
      return;
    }
    const token = await this.readToken(org);
    this.set(switchedOrganization(this.current, org, this.readSettings(org), token));
    await Promise.all([this.refresh(), this.loadGroups()]);
  }

  /** Runs an operation in the page's organization; the cloud's own error sentence on failure. */
  private async op<N extends OperationName>(name: N, params: OperationParams<N>, timeoutMs?: number): Promise<OperationResult<N>> {
    const cloud = this.cloud;
    if (!cloud || cloud.organization === null) throw new Error(texts.signInFirst);
    const answer = cloud.op(name, params);
    if (timeoutMs === undefined) return answer;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(texts.cloudTooSlow)), timeoutMs);
    });
    try {
      return await Promise.race([answer, limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  async refresh(): Promise<void> {
    let info;
    try {
      info = await invoke("lima_info");
    } catch (error) {
      this.set(refreshFailed(this.current, message(error)));
      return;
    }
    const runner = info.vm?.status === "Running" ? await invoke("broker_status").catch(() => null) : null;
    this.set(refreshed(this.current, info, runner));
  }

  /** The organization's runner groups and storage spaces, for the connection step. */
  async loadGroups(): Promise<void> {
    const org = this.current.org;
    if (!org) return;
    const [groups, storage] = await Promise.allSettled([
      this.op("data.runner.list-groups", { organization_uuid: org }),
      this.op("data.storage.native.status", { organization_uuid: org }),
    ]);
    if (this.current.org !== org) return;
    this.set({
      ...this.current,
      groups: groups.status === "fulfilled" ? groups.value.groups : this.current.groups,
      groupsError: groups.status === "rejected" ? message(groups.reason) : null,
      storages:
        storage.status === "fulfilled" ? (storage.value.spaces ?? []).filter((s) => (s.storage_space_uuid ?? "").trim() !== "") : [],
    });
  }

  /** Runs one operation under its busy label; a second one while it runs does nothing. */
  private async run(label: string, steps: () => Promise<void>): Promise<boolean> {
    if (this.current.busy) return false;
    this.set(begin(this.current, label));
    let ok = true;
    try {
      await steps();
    } catch (error) {
      ok = false;
      this.set(failed(this.current, message(error)));
    } finally {
      this.set(finished(this.current));
      await this.refresh();
      if (this.current.runner?.container === "running") await this.loadGroups();
    }
    return ok;
  }

  installVmSupport = () => this.run(labels.install, async () => void (await invoke("lima_install")));

  createVm = (cpus: number, memoryGib: number, diskGib: number) =>
    this.run(labels.create, async () => void (await invoke("lima_create", { cpus, memoryGib, diskGib })));

  startVm = () => this.run(labels.start, async () => void (await invoke("lima_start")));

  // The runner lives inside the VM: it gets its own stop (with its grace period) first.
  stopVm = () =>
    this.run(labels.stop, async () => {
      await invoke("broker_stop").catch(() => null);
      await invoke("lima_stop");
    });

  deleteVm = () =>
    this.run(labels.delete, async () => {
      await invoke("broker_stop").catch(() => null);
      await invoke("lima_delete");
    });

  setResources = (cpus: number, memoryGib: number, diskGib: number | null) =>
    this.run(labels.resources, async () => void (await invoke("lima_set_resources", { cpus, memoryGib, diskGib })));

  downloadImage = (reference: string) =>
    this.run(labels.download, async () => {
      this.saveSettings({ imageRef: reference });
      await invoke("broker_pull_acr", { registry: registryOf(reference), reference });
    });

  loadImage = (path: string) => this.run(labels.load, async () => void (await invoke("broker_load_image", { path })));

  connect = (groupUuid: string) =>
    this.run(labels.connect, async () => {
      const org = this.current.org ?? this.cloud?.organization ?? null;
      if (!org) throw new Error(texts.signInFirst);
      this.saveSettings({ groupUuid });
      const token = await this.obtainToken(org);
      await this.startBroker(token);
    });

  startRunner = () =>
    this.run(labels.startRunner, async () => {
      const org = this.current.org;
      if (!org || !this.current.settings.groupUuid || !this.current.token) throw new Error(texts.connectFirst);
      const token = await this.obtainToken(org);
      await this.startBroker(token);
    });

  stopRunner = () => this.run(labels.stopRunner, async () => void (await invoke("broker_stop")));

  disconnect = () =>
    this.run(labels.disconnect, async () => {
      await invoke("broker_stop").catch(() => null);
      const org = this.current.org;
      if (org) {
        const stored = await this.readToken(org).catch(() => null);
        const tokenUuid = stored?.tokenUuid ?? this.current.token?.tokenUuid;
        if (tokenUuid) await this.revoke(org, tokenUuid);
        await invoke("secure_delete", { key: tokenKey(org) }).catch(() => null);
      }
      this.set({ ...this.current, token: null });
    });

  /** Creates a runner group for this computer, storing its coding artifacts where `storageSpace` says or where the base group does. */
  createGroup = (baseGroup: string | null, storageSpace: string | null) =>
    this.run(labels.createGroup, async () => {
      const org = this.current.org;
      if (!org) throw new Error(texts.signInFirst);
      const base = baseGroup ?? this.current.groups?.[0]?.runner_group_uuid ?? null;
      let capacity = defaultCapacityBytes;
      let connection: string | null = null;
      if (base) {
        const { group } = await this.op("data.runner.get-group", { organization_uuid: org, runner_group_uuid: base });
        const storage = group?.coding_artifact_storage;
        if (!storageSpace && storage?.connection_uuid) connection = storage.connection_uuid;
        if (typeof storage?.capacity_bytes === "number" && storage.capacity_bytes > 0) capacity = storage.capacity_bytes;
      }
      const params: RunnerGroupCreationParams = {
        organization_uuid: org,
        name: groupName(await this.host()),
        backend_type: "zeridi",
        purpose: "agent",
        integration_type: "none",
        runner_scope: "organization",
        min_count: 0,
        max_count: 1,
        desired_count: 0,
        description: texts.groupDescription,
        coding_runtime_enabled: true,
        coding_artifact_capacity_bytes: capacity,
      };
      if (storageSpace) params.coding_artifact_storage_space_uuid = storageSpace;
      else if (connection) params.coding_artifact_storage_connection_uuid = connection;
      else throw new Error(texts.noStorage);
      const created = (await this.op("runner.group-creation", params, groupCreationMs)) as unknown as {
        runner_group_uuid?: string;
        uuid?: string;
        group?: { uuid?: string; runner_group_uuid?: string };
      };
      const id = created.runner_group_uuid ?? created.uuid ?? created.group?.uuid ?? null;
      if (id) this.saveSettings({ groupUuid: id });
      await this.loadGroups();
    });

  /** The VM's host agent log or the runner's output, last 300 lines. */
  logs(which: "vm" | "runner"): Promise<string> {
    return which === "vm" ? invoke("lima_logs", { lines: logLines }) : invoke("broker_logs", { lines: logLines });
  }

  /** Saves settings of the page's organization (sessions kept within 1..8). */
  saveSettings(patch: Partial<Settings>): void {
    const org = this.current.org;
    const next = { ...this.current.settings, ...patch };
    const stored = parseSettings(JSON.stringify(next), this.defaultImage ?? "");
    if (org) this.storage.setItem(settingsKey(org), JSON.stringify(stored));
    this.set({ ...this.current, settings: stored });
  }

  private readSettings(org: string | null): Settings {
    return parseSettings(org ? this.storage.getItem(settingsKey(org)) : null, this.defaultImage ?? "");
  }

  private async readToken(org: string): Promise<StoredToken | null> {
    return parseToken(await invoke("secure_get", { key: tokenKey(org) }).catch(() => null));
  }

  private async host(): Promise<string | null> {
    if (this.hostName === undefined) {
      this.hostName = await invoke("os_info")
        .then((info) => (typeof info.hostname === "string" && info.hostname.trim() ? info.hostname.trim() : null))
        .catch(() => null);
    }
    return this.hostName;
  }

  private async startBroker(token: string) {
    const { groupUuid, maxConcurrency, repositoryAcquisition } = this.current.settings;
    await invoke("broker_start", { token, groupUuid: groupUuid!, maxConcurrency, repositoryAcquisition });
  }

  /** The organization a token belongs to, or "rejected" when the cloud refuses it. */
  private async tokenOrganization(token: string): Promise<string | null | "rejected"> {
    const answer = await this.whoIs(token);
    if (answer.status === 401 || answer.status === 403) return "rejected";
    if (answer.status < 200 || answer.status > 299) throw new Error(tokenCheckFailed(answer.status));
    return answer.organization_uuid;
  }

  /** A working runner token of the organization: the stored one while it is good, else a new one. */
  private async obtainToken(org: string): Promise<string> {
    const stored = await this.readToken(org);
    let rejected = false;
    if (stored && !expiresSoon(stored.expiresAt, this.now())) {
      const owner = await this.tokenOrganization(stored.token);
      rejected = owner === "rejected";
      if (!rejected && sameId(owner as string | null, org)) return stored.token;
    }
    if (stored) {
      // A token the cloud no longer accepts cannot be revoked with; anything else is
      // revoked so that no unused token stays valid.
      if (!rejected && stored.tokenUuid) {
        await this.revoke(org, stored.tokenUuid);
      }
      await invoke("secure_delete", { key: tokenKey(org) }).catch(() => null);
      this.set({ ...this.current, token: null });
    }

    const created = (await this.op("identity.api-token.create", {
      organization_uuid: org,
      name: tokenName(await this.host()),
      ttl_seconds: tokenTtlSeconds,
    })) as unknown as { token?: string; plaintext_token?: string; token_uuid?: string; expires_at?: string | null };
    const token = created.token || created.plaintext_token;
    if (!token) throw new Error(texts.noToken);

    const owner = await this.tokenOrganization(token).catch((error) => {
      if (created.token_uuid) void this.revoke(org, created.token_uuid);
      throw error;
    });
    if (owner === "rejected" || !sameId(owner, org)) {
      if (created.token_uuid) await this.revoke(org, created.token_uuid);
      throw new Error(texts.unbound);
    }

    const entry: StoredToken = { token, tokenUuid: created.token_uuid ?? null, expiresAt: created.expires_at ?? null };
    await invoke("secure_set", { key: tokenKey(org), value: JSON.stringify(entry) });
    this.set({ ...this.current, token: { tokenUuid: entry.tokenUuid, expiresAt: entry.expiresAt } });
    return token;
  }

  private revoke(org: string, tokenUuid: string) {
    return this.op("identity.api-token.revoke", { organization_uuid: org, token_uuid: tokenUuid }).catch(() => null);
  }
}

/** The operating system and processor, for the image step's Apple-silicon rule. */
export async function thisComputer(): Promise<{ platform: string | null; arch: string | null }> {
  const info = await invoke("os_info").catch(() => ({}) as Record<string, string | null>);
  return { platform: info.platform ?? null, arch: info.arch ?? null };
}

/** Asks the person for an image archive (tar or oci). */
export async function chooseImageArchive(): Promise<string | null> {
  const chosen = await invoke("dialog_open", {
    title: "Load the coding image",
    filters: [{ name: "Image archive", extensions: ["tar", "oci"] }],
  });
  return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
}
