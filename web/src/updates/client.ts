// The window's side of updates: asks the host's updater on start, every few hours and
// when the person asks, and takes a release through download, installation and restart.
// The only file of this folder that calls the host.
import { systemClock, type Clock } from "../clock";
import { invoke, listen } from "../host";
import { browserStorage, readJson, type KeyValueStorage } from "../storage";
import type { ReleaseInfo } from "./commands";
import {
  busy,
  checkFinished,
  checkIntervalMs,
  checkStarted,
  decline,
  downloadProgress,
  downloadStarted,
  failed,
  firstCheckDelayMs,
  initialState,
  installFinished,
  installStarted,
  statusKnown,
  texts,
  type Declined,
  type Trigger,
  type UpdatesState,
} from "./state";
import { Listeners } from "../store";

const declinedKey = "quorvan.updates.declined";

function readDeclined(storage: KeyValueStorage | null): Declined | null {
  const value = (storage ? readJson(declinedKey, storage) : undefined) as Declined | null | undefined;
  return value && typeof value.version === "string" && typeof value.at === "number" ? value : null;
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class Updates {
  private current: UpdatesState;
  private listeners = new Listeners();
  private started = false;
  private stops: (() => void)[] = [];
  private timer: unknown = null;

  constructor(
    private readonly storage: KeyValueStorage | null = browserStorage(),
    private readonly clock: Clock = systemClock,
  ) {
    this.current = initialState(readDeclined(storage));
  }

  state = (): UpdatesState => this.current;

  subscribe(listener: () => void): () => void {
    return this.listeners.add(listener);
  }

  /** Learns the running version, then checks shortly after start and every few hours. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.stops.push(
      listen("updater://progress", ({ downloaded, total }) => this.set(downloadProgress(this.current, downloaded, total))),
    );
    await this.loadStatus();
    this.schedule(firstCheckDelayMs);
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.clock.clearTimeout(this.timer);
  }

  private schedule(ms: number): void {
    this.timer = this.clock.setTimeout(() => {
      void this.check("automatic");
      this.schedule(checkIntervalMs);
    }, ms);
  }

  async check(trigger: Trigger): Promise<void> {
    if (busy(this.current) || this.current.phase.kind === "installed") {
      if (trigger === "person") this.set({ ...this.current, offerOpen: true });
      return;
    }
    if (!this.current.status) await this.loadStatus();
    if (this.current.status?.system_managed) {
      if (trigger === "person") this.set({ ...failed(this.current, texts.systemManaged, trigger) });
      return;
    }
    this.set(checkStarted(this.current, trigger));
    try {
      const release = await invoke("updater_check");
      this.set(checkFinished(this.current, release, trigger, this.clock.now()));
    } catch (error) {
      this.set(failed(this.current, message(error), trigger));
    }
  }

  /** Downloads the offered release with progress, then installs it. */
  async install(): Promise<void> {
    const phase = this.current.phase;
    const release: ReleaseInfo | null = phase.kind === "available" || phase.kind === "failed" ? phase.release : null;
    if (!release || busy(this.current)) return;
    this.set(downloadStarted(this.current, release));
    try {
      const downloaded = await invoke("updater_download");
      if (!downloaded) {
        this.set(checkFinished(this.current, null, "person", this.clock.now()));
        return;
      }
      this.set(installStarted(this.current, downloaded));
      const installed = await invoke("updater_install");
      this.set(installFinished(this.current, installed));
    } catch (error) {
      this.set(failed(this.current, message(error), "person"));
    }
  }

  /** "Later": asked again by a later check, not at every start. */
  later(): void {
    this.set(decline(this.current, this.clock.now()));
    try {
      if (this.current.declined) this.storage?.setItem(declinedKey, JSON.stringify(this.current.declined));
    } catch {
      // A full storage only means the offer comes back at the next start.
    }
  }

  async restart(): Promise<void> {
    try {
      await invoke("process_restart");
    } catch (error) {
      this.set(failed(this.current, message(error), "person"));
    }
  }

  private async loadStatus(): Promise<void> {
    try {
      this.set(statusKnown(this.current, await invoke("updater_status")));
    } catch {
      // Without an answer the panel shows no version; checks still ask the updater.
    }
  }

  private set(next: UpdatesState): void {
    this.current = next;
    this.listeners.notify();
  }
}

/** The window's one instance. */
export const updates = new Updates();
