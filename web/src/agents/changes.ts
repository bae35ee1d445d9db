// The files a session's agent wrote, as the host's record of them says, and what undoing
// them did: texts and rows for the Coding screen's changed files.
import { diffLines, type DiffLineKind } from "../aitools/state";

export interface ChangedFile {
  path: string;
  /** The agent made the file; undoing removes it. */
  created: boolean;
  /** Someone changed the file after the agent's last write: undoing it is refused. */
  changed_since: boolean;
  /** From the content before the agent to the file now; null when the file can't be read. */
  diff: string | null;
  problem: string | null;
}

export interface SessionChanges {
  files: ChangedFile[];
  /** Earlier writes of the session could not be kept. */
  cut: boolean;
}

export interface UndoResult {
  undone: string[];
  refused: { path: string; reason: string; diff: string | null }[];
}

export const cutText = "Some of this session’s changes weren’t kept (their record has a size limit), so they aren’t listed and can’t be undone here.";
export const noChangesText = "The agent hasn’t changed any file in this session.";

export interface FileRow {
  path: string;
  /** The path inside the session folder, as people read it. */
  name: string;
  note: string | null;
  lines: { kind: DiffLineKind; text: string }[];
}

export function fileRows(changes: SessionChanges, folder: string): FileRow[] {
  const prefix = folder.endsWith("/") ? folder : folder + "/";
  return changes.files.map((f) => ({
    path: f.path,
    name: f.path.startsWith(prefix) ? f.path.slice(prefix.length) : f.path,
    note: f.problem ? `Can’t read it: ${f.problem}` : f.changed_since ? "Changed since the agent wrote it" : f.created ? "New file" : null,
    lines: f.diff === null ? [] : diffLines(f.diff),
  }));
}

/** What an undo did, in one sentence; the refused files follow with their own reasons. */
export function undoText(result: UndoResult): string {
  const n = result.undone.length;
  const undone = n === 0 ? "Nothing was undone." : n === 1 ? "Undone: 1 file is as it was before the agent." : `Undone: ${n} files are as they were before the agent.`;
  if (result.refused.length === 0) return undone;
  return `${undone} ${result.refused.length === 1 ? "1 file was left as it is:" : `${result.refused.length} files were left as they are:`}`;
}
