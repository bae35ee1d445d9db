// The host's updater: what it answers and the events it sends.

/** A release newer than the running program, as the release manifest describes it. */
export interface ReleaseInfo {
  version: string;
  current_version: string;
  notes: string;
  date: string;
}

/** The running program and whether this installation may update itself. */
export interface UpdaterStatus {
  current_version: string;
  /** Installed by the system's package manager, which then brings its updates. */
  system_managed: boolean;
}

declare module "../host/contract" {
  interface HostCommands {
    updater_status: { args: NoArgs; result: UpdaterStatus };
    updater_check: { args: NoArgs; result: ReleaseInfo | null };
    updater_download: { args: NoArgs; result: ReleaseInfo | null };
    updater_install: { args: NoArgs; result: ReleaseInfo };
    process_restart: { args: NoArgs; result: null };
  }
  interface HostEvents {
    "updater://progress": { downloaded: number; total: number | null };
  }
}
