// What the AI tools page shows, computed from the host's answers and the ledger: each
// tool's status line and actions, the preview dialog, the texts after a change, and the
// rows of AI tool activity.
import type { LedgerEntry, Outcome } from "../mcp/ledger";

export type Link = "absent" | "connected" | "other_copy" | "foreign" | "unreadable";

export interface AiToolStatus {
  id: string;
  name: string;
  found: string | null;
  config_path: string;
  link: Link;
  command: string | null;
  problem: string | null;
  /** This program's last change left its entry in the file, and it is gone now. */
  dropped?: boolean;
}

export interface Preview {
  id: string;
  config_path: string;
  diff: string;
  changes: boolean;
  backup_path: string | null;
  command: string | null;
  /** Names the text the preview was made from; an apply given it changes only that text. */
  file_digest?: string;
}

export interface ApplyResult {
  id: string;
  changed: boolean;
  backup_path: string | null;
  how: string;
}

/** The name of the entry this program writes into each tool's configuration. */
export const entryName = "tessavel";

export type Tone = "ok" | "warn" | "muted" | "bad";

/** A tool (or someone) wrote the file anew without the entry this program had put there. */
export const droppedText = (tool: AiToolStatus) => `No longer connected: ${tool.config_path} was rewritten without this app’s entry.`;

export function statusLine(tool: AiToolStatus): { text: string; tone: Tone } {
  switch (tool.link) {
    case "connected":
      return { text: "Connected to this app", tone: "ok" };
    case "other_copy":
      return { text: `Connected to another copy of this app (${tool.command ?? "elsewhere"})`, tone: "warn" };
    case "foreign":
      return { text: "Has its own “tessavel” entry, left as is", tone: "muted" };
    case "unreadable":
      return { text: `Can’t read ${tool.config_path}: ${tool.problem ?? "unknown problem"}`, tone: "bad" };
    default:
      if (tool.dropped) return { text: droppedText(tool), tone: "warn" };
      return tool.found
        ? { text: "Installed · not connected", tone: "muted" }
        : { text: "Not found on this computer", tone: "muted" };
  }
}

export type Change = "connect" | "update" | "disconnect";

export interface Action {
  change: Change;
  label: string;
  /** Why the action can't be taken; absent when it can. */
  disabledReason?: string;
}

export function actions(tool: AiToolStatus): Action[] {
  if (tool.link === "connected") return [{ change: "disconnect", label: "Disconnect" }];
  if (tool.link === "other_copy") {
    return [
      { change: "disconnect", label: "Disconnect" },
      { change: "update", label: "Update" },
    ];
  }
  const connect: Action = { change: "connect", label: tool.link === "absent" && tool.dropped ? "Connect again" : "Connect" };
  if (tool.link === "foreign") {
    connect.disabledReason = `${tool.config_path} already has an “tessavel” entry that isn’t this app’s. Rename or remove it there first.`;
  } else if (tool.link === "unreadable") {
    connect.disabledReason = `Fix or simplify ${tool.config_path} first (comments aren’t supported).`;
  } else if (!tool.found) {
    connect.disabledReason = `${tool.name} isn’t installed on this computer.`;
  }
  return [connect];
}

export const connects = (change: Change) => change !== "disconnect";

/** The toast when the preview shows nothing to change, so no dialog opens. */
export function unchangedText(name: string, change: Change): string {
  return connects(change) ? `${name} is already connected.` : `${name} wasn’t connected.`;
}

/** The toast after a change was applied. */
export function appliedText(name: string, change: Change, changed: boolean): string {
  if (!changed) return `${name} was already up to date.`;
  return connects(change)
    ? `${name} is connected. Restart it (or reload its MCP servers) to see Tessavel.`
    : `${name} no longer starts Tessavel.`;
}

export type DiffLineKind = "header" | "hunk" | "added" | "removed" | "context";

export function diffLines(diff: string): { kind: DiffLineKind; text: string }[] {
  const lines = diff.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines.map((text) => {
    const kind: DiffLineKind =
      text.startsWith("+++") || text.startsWith("---")
        ? "header"
        : text.startsWith("@@")
          ? "hunk"
          : text.startsWith("+")
            ? "added"
            : text.startsWith("-")
              ? "removed"
              : "context";
    return { kind, text };
  });
}

/** A piece of dialog text; code pieces show as code. */
export type TextPart = { text: string; code?: boolean };

export interface PreviewDialog {
  tool: AiToolStatus;
  change: Change;
  /** The preview the dialog shows; confirming applies only while the file still gives it. */
  preview: Preview;
  /** Why the dialog shows a different change than before, when it does. */
  notice: string | null;
  title: string;
  verb: string;
  body: TextPart[];
  commandLine: TextPart[] | null;
  backupLine: TextPart[];
  lines: { kind: DiffLineKind; text: string }[];
}

export function previewDialog(tool: AiToolStatus, change: Change, preview: Preview, notice: string | null = null): PreviewDialog {
  const verb = change === "update" ? "Update" : change === "connect" ? "Connect" : "Disconnect";
  const entry = { text: entryName, code: true };
  const path = { text: preview.config_path, code: true };
  const body: TextPart[] = connects(change)
    ? [
        { text: "Adds one entry, " },
        entry,
        { text: ", to " },
        path,
        { text: `, so ${tool.name} starts Tessavel through this app. Nothing else in the file changes.` },
      ]
    : [{ text: "Removes the " }, entry, { text: " entry from " }, path, { text: ". Nothing else in the file changes." }];
  return {
    tool,
    change,
    preview,
    notice,
    title: `${verb} ${tool.name}`,
    verb,
    body,
    commandLine: preview.command
      ? [{ text: `Done with ${tool.name}’s own command: ` }, { text: preview.command, code: true }]
      : null,
    backupLine: preview.backup_path
      ? [{ text: "The current file is kept as " }, { text: preview.backup_path, code: true }, { text: "." }]
      : [{ text: "The file doesn’t exist yet; it will be created." }],
    lines: diffLines(preview.diff),
  };
}

/**
 * What confirming does, given the preview the person saw and one taken just now: apply
 * only the change they saw; when the file changed meanwhile, show the new change instead,
 * or nothing when there is none left to make. `refused` says the host turned the apply
 * down because the file changed after that fresh preview: then the change is shown again
 * even when its diff reads the same.
 */
export function recheck(shown: Preview, fresh: Preview, refused = false): "apply" | "changed" | "settled" {
  if (!fresh.changes) return "settled";
  if (refused) return "changed";
  const same =
    fresh.diff === shown.diff &&
    fresh.config_path === shown.config_path &&
    fresh.backup_path === shown.backup_path &&
    fresh.command === shown.command;
  return same ? "apply" : "changed";
}

/** The host's refusal of an apply whose file changed after the preview it was given. */
export const changedSincePreview = (configPath: string) => `${configPath} changed since the preview, so nothing was applied.`;

export function fileChangedText(configPath: string): string {
  return `${configPath} changed since this preview, so nothing was applied. This is the change as the file stands now; confirm again to apply it.`;
}

/** The toast when the file changed meanwhile and no longer needs the change. */
export function settledText(tool: AiToolStatus, change: Change, configPath: string): string {
  return `${configPath} changed since the preview, so nothing was applied: ${unchangedText(tool.name, change)}`;
}

export interface LedgerFilter {
  /** The calling AI tool's grant key, or null for every AI tool. */
  caller: string | null;
  /** The MCP tool it called, or null for every one. */
  tool: string | null;
  outcome: Outcome | null;
}

export const noFilter: LedgerFilter = { caller: null, tool: null, outcome: null };

/** What the person sees: their own entries only (signed out: those made while nobody was signed in). */
export function visibleEntries(entries: LedgerEntry[], userUuid: string | null, filter: LedgerFilter): LedgerEntry[] {
  return entries.filter(
    (e) =>
      e.userUuid === userUuid &&
      (filter.caller === null || e.key === filter.caller) &&
      (filter.tool === null || e.tool === filter.tool) &&
      (filter.outcome === null || e.outcome === filter.outcome),
  );
}

/** The MCP tool names to filter by, in alphabetical order. */
export const ledgerTools = (entries: LedgerEntry[]): string[] => [...new Set(entries.map((e) => e.tool))].sort();

/** The calling AI tools to filter by: each key once, with its newest name, by name. */
export function ledgerCallers(entries: LedgerEntry[]): { key: string; display: string }[] {
  const callers = new Map<string, string>();
  for (const e of entries) if (!callers.has(e.key)) callers.set(e.key, e.display);
  return [...callers].map(([key, display]) => ({ key, display })).sort((a, b) => a.display.localeCompare(b.display));
}

export const outcomeLabel: Record<Outcome, string> = { done: "Done", failed: "Failed", refused: "Refused" };

/** How a row's call ended, in which organization, and how long it took. */
export function entryLine(entry: LedgerEntry): string {
  const org = entry.orgName ? ` in ${entry.orgName}` : "";
  const duration = entry.durationMs < 1000 ? `${entry.durationMs} ms` : `${(entry.durationMs / 1000).toFixed(1)} s`;
  return `${outcomeLabel[entry.outcome]}${org} · ${duration}`;
}

// ---------------------------------------------------------------------------------------
// Earlier versions of a tool's configuration file, kept by the host at each change.

export type VersionAction = "connect" | "disconnect" | "restore";

export interface ConfigVersion {
  version: number;
  /** When it was replaced, in milliseconds since the epoch. */
  time: number;
  /** What replaced it. */
  action: VersionAction | string;
  /** Whether restoring it changes the file as it is now. */
  changes: boolean;
  /** From the file as it is now to this version. */
  diff: string;
}

export interface ConfigHistory {
  id: string;
  config_path: string;
  backup_path: string | null;
  /** Names the reading the diffs were made from; a restore given it changes only that text. */
  file_digest: string;
  versions: ConfigVersion[];
}

export interface RestoreResult {
  id: string;
  changed: boolean;
  backup_path: string | null;
  how: string;
}

const actionWords: Record<string, string> = {
  connect: "Before connecting",
  disconnect: "Before disconnecting",
  restore: "Before a restore",
};

export interface VersionRow {
  version: number;
  heading: string;
  /** Why it can't be restored, when it can't. */
  same: string | null;
  lines: { kind: DiffLineKind; text: string }[];
}

/** The rows of the history dialog, newest first. */
export function versionRows(history: ConfigHistory, formatTime: (ms: number) => string): VersionRow[] {
  return history.versions.map((v) => ({
    version: v.version,
    heading: `${actionWords[v.action] ?? "Before a change"} · ${formatTime(v.time)}`,
    same: v.changes ? null : "The same as the file now.",
    lines: diffLines(v.diff),
  }));
}

export const noVersionsText = (tool: AiToolStatus) =>
  `No earlier versions yet. Each time this app changes ${tool.config_path}, the file as it was is kept here (the last 20).`;

/** Says what a restore did. */
export function restoredText(tool: AiToolStatus, result: RestoreResult, when: string): string {
  if (!result.changed) return `${tool.config_path} already is as it was then.`;
  return `${tool.config_path} is back as it was before ${when}. Restart ${tool.name} (or reload its MCP servers) to use it.`;
}

/** The history was read before the file changed: nothing was restored, and the diffs are read again. */
export const historyChangedText = (configPath: string) =>
  `${configPath} changed since these differences were shown, so nothing was restored. They now show the file as it stands; choose again.`;
