// The files a session's agent wrote, each with its diff and a way to put it back.
import { useState } from "preact/hooks";
import { diffLines } from "../aitools/state";
import { cutText, fileRows, noChangesText, undoText, type SessionChanges, type UndoResult } from "./changes";
import { useAgents } from "./coding_context";

/**
 * The files the session's agent wrote, read from the host when opened (and again on
 * Refresh), each with its diff and a way to put it back as it was before the agent.
 */
export function ChangedFiles({ handle, folder }: { handle: string; folder: string }) {
  const agents = useAgents();
  const [changes, setChanges] = useState<SessionChanges | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<UndoResult | null>(null);
  const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

  async function load() {
    try {
      setChanges(await agents.changes(handle));
      setError(null);
    } catch (e) {
      setError(`Couldn’t read the changed files: ${text(e)}`);
    }
  }

  async function undo(path?: string) {
    if (busy) return;
    setBusy(true);
    try {
      setOutcome(await agents.undoChanges(handle, path));
      await load();
    } catch (e) {
      setError(`Couldn’t undo: ${text(e)}`);
    } finally {
      setBusy(false);
    }
  }

  const rows = changes ? fileRows(changes, folder) : [];
  return (
    <details
      class="changed-files"
      onToggle={(e) => {
        if ((e.currentTarget as HTMLDetailsElement).open) void load();
      }}
    >
      <summary>Changed files{changes ? ` (${changes.files.length})` : ""}</summary>
      {error && (
        <p class="notice notice-danger small" role="alert">
          {error}
        </p>
      )}
      {changes === null && error === null && <p class="muted small">Reading the changed files…</p>}
      {changes?.cut && <p class="notice notice-warning small">{cutText}</p>}
      {outcome && (
        <div class="undo-outcome small" role="status">
          <p>{undoText(outcome)}</p>
          {outcome.refused.map((r) => (
            <div key={r.path} class="refused">
              <p>{r.reason}</p>
              {r.diff && <DiffView lines={diffLines(r.diff)} label="What undoing it would change in the file as it is now" />}
            </div>
          ))}
        </div>
      )}
      {changes && changes.files.length === 0 && <p class="muted small">{noChangesText}</p>}
      {rows.length > 0 && (
        <>
          <ul class="changed-list">
            {rows.map((row) => (
              <li key={row.path} data-path={row.path}>
                <div class="line">
                  <code title={row.path}>{row.name}</code>
                  {row.note && <span class="muted small">{row.note}</span>}
                  <button type="button" disabled={busy} onClick={() => void undo(row.path)}>
                    Undo this file
                  </button>
                </div>
                {row.lines.length > 0 && <DiffView lines={row.lines} label={`Changes to ${row.name}`} />}
              </li>
            ))}
          </ul>
          <div class="line">
            <button type="button" disabled={busy} onClick={() => void undo()}>
              Undo all changes of this session
            </button>
            <button type="button" disabled={busy} onClick={() => void load()}>
              Refresh
            </button>
          </div>
        </>
      )}
    </details>
  );
}

function DiffView({ lines, label }: { lines: { kind: string; text: string }[]; label: string }) {
  return (
    <pre class="diff" aria-label={label}>
      {lines.map((line, i) => (
        <div key={i} class={"diff-" + line.kind}>
          {line.text === "" ? " " : line.text}
        </div>
      ))}
    </pre>
  );
}
