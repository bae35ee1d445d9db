// What the window knows about updates, and the pure steps that change it. The client
// (client.ts) drives these from the host's answers; the views only read the state.
import type { ReleaseInfo, UpdaterStatus } from "./commands";

/** Automatic checks: one shortly after start, then one every few hours. */
export const firstCheckDelayMs = 10_000;
export const checkIntervalMs = 6 * 60 * 60 * 1000;
/** A release the person put off is offered again by an automatic check after this long. */
export const askAgainAfterMs = 3 * 24 * 60 * 60 * 1000;

export const texts = {
  systemManaged: "Updates for this installation come from the system's package manager.",
  upToDate: "Tessavel Quorvan is up to date.",
  offline: "The update server could not be reached. Check the connection and try again later.",
  serverFailed: "The update server did not hand out the update. Try again later.",
  badSignature: "The update was refused because its signature is not from the makers of Tessavel Quorvan. Nothing was changed.",
  wrongVersion: "The update was refused because the download does not hold the version that was offered. Nothing was changed.",
  notNewer: "The update was refused because it is not newer than the running version. Nothing was changed.",
  damaged: "The update was refused because the download is damaged. Nothing was changed.",
  notInstalled: "The update could not be installed. Nothing was changed.",
};

export type Phase =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "available"; release: ReleaseInfo }
  | { kind: "downloading"; release: ReleaseInfo; downloaded: number; total: number | null }
  | { kind: "installing"; release: ReleaseInfo }
  | { kind: "installed"; release: ReleaseInfo }
  | { kind: "failed"; message: string; release: ReleaseInfo | null };

/** A release the person chose not to take now, and when. */
export interface Declined {
  version: string;
  at: number;
}

export interface UpdatesState {
  /** Unknown until the host has answered. */
  status: UpdaterStatus | null;
  phase: Phase;
  /** Whether the offer shows over the window (the Settings panel always shows the phase). */
  offerOpen: boolean;
  declined: Declined | null;
}

export const initialState = (declined: Declined | null = null): UpdatesState => ({
  status: null,
  phase: { kind: "idle" },
  offerOpen: false,
  declined,
});

/** A check, a download or an installation is under way. */
export function busy(state: UpdatesState): boolean {
  return ["checking", "downloading", "installing"].includes(state.phase.kind);
}

export function statusKnown(state: UpdatesState, status: UpdaterStatus): UpdatesState {
  return { ...state, status };
}

/** Whether an automatic check should put `version` in front of the person. */
export function shouldOffer(declined: Declined | null, version: string, now: number): boolean {
  return declined === null || declined.version !== version || now - declined.at >= askAgainAfterMs;
}

export type Trigger = "automatic" | "person";

export function checkStarted(state: UpdatesState, trigger: Trigger): UpdatesState {
  return { ...state, phase: { kind: "checking" }, offerOpen: trigger === "person" ? true : state.offerOpen };
}

export function checkFinished(state: UpdatesState, release: ReleaseInfo | null, trigger: Trigger, now: number): UpdatesState {
  if (!release) return { ...state, phase: { kind: "current" } };
  const offer = trigger === "person" || state.offerOpen || shouldOffer(state.declined, release.version, now);
  return { ...state, phase: { kind: "available", release }, offerOpen: offer };
}

/** Failures of automatic checks stay in Settings: a computer that is offline is told once it asks. */
export function failed(state: UpdatesState, hostError: string, trigger: Trigger): UpdatesState {
  const release = "release" in state.phase ? state.phase.release : null;
  return {
    ...state,
    phase: { kind: "failed", message: failureSentence(hostError), release },
    offerOpen: trigger === "person" ? true : state.offerOpen,
  };
}

export function downloadStarted(state: UpdatesState, release: ReleaseInfo): UpdatesState {
  return { ...state, phase: { kind: "downloading", release, downloaded: 0, total: null } };
}

export function downloadProgress(state: UpdatesState, downloaded: number, total: number | null): UpdatesState {
  if (state.phase.kind !== "downloading") return state;
  return { ...state, phase: { ...state.phase, downloaded, total } };
}

export function installStarted(state: UpdatesState, release: ReleaseInfo): UpdatesState {
  return { ...state, phase: { kind: "installing", release } };
}

export function installFinished(state: UpdatesState, release: ReleaseInfo): UpdatesState {
  return { ...state, phase: { kind: "installed", release }, offerOpen: true };
}

/** "Later": the offer closes, and automatic checks leave this release alone for a while. */
export function decline(state: UpdatesState, now: number): UpdatesState {
  const release = "release" in state.phase ? state.phase.release : null;
  return {
    ...state,
    offerOpen: false,
    declined: release && state.phase.kind !== "installed" ? { version: release.version, at: now } : state.declined,
  };
}

/** The share downloaded, from 0 to 1, or null while the size is unknown. */
export function progressShare(phase: Phase): number | null {
  if (phase.kind !== "downloading" || !phase.total) return null;
  return Math.min(1, phase.downloaded / phase.total);
}

/** The one sentence the person reads for what the host's updater answered. */
export function failureSentence(hostError: string): string {
  const error = hostError.trim();
  if (error === texts.systemManaged) return error;
  if (/^could not (check for updates|download the update): the (update )?server answered/.test(error)) return texts.serverFailed;
  if (/^could not (check for updates|download the update)/.test(error)) return texts.offline;
  if (/signature|public key/.test(error)) return texts.badSignature;
  if (/not newer than the running version/.test(error)) return texts.notNewer;
  if (/announced version|version file/.test(error)) return texts.wrongVersion;
  if (/archive|manifest|has nothing for/.test(error)) return texts.damaged;
  return texts.notInstalled;
}
