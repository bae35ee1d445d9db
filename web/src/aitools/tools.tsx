// Settings → AI tools: connect the AI tools on this computer after seeing the exact
// change to their configuration, and manage which tools may act through this program.
import { useEffect, useRef, useState } from "preact/hooks";
import "./aitools.css";
import { Activity } from "./activity";
import type { AiToolsClient } from "./client";
import { displayName, grantLine, grantsOf, noGrantsText, revokedText, type Grant } from "../mcp/grants";
import { useWatched } from "../store";
import {
  actions,
  appliedText,
  changedSincePreview,
  connects,
  fileChangedText,
  historyChangedText,
  noVersionsText,
  restoredText,
  versionRows,
  type ConfigHistory,
  previewDialog,
  recheck,
  settledText,
  statusLine,
  unchangedText,
  type AiToolStatus,
  type ApplyResult,
  type Change,
  type PreviewDialog,
  type TextPart,
} from "./state";

interface Toast {
  id: number;
  kind: "info" | "success" | "error";
  text: string;
  undo?: () => void;
}

const toastMs = 8000;
const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
// Calls follow each other within a minute, so the activity shows seconds too.
const callTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });
const formatWith = (format: Intl.DateTimeFormat) => (iso: string) => {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : format.format(date);
};
const formatTime = formatWith(timeFormat);
const formatMs = (ms: number) => timeFormat.format(ms);
const formatCallTime = formatWith(callTimeFormat);

export function AiToolsPage({ client, userUuid }: { client: AiToolsClient; userUuid: string | null }) {
  const [tools, setTools] = useState<AiToolStatus[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [dialog, setDialog] = useState<PreviewDialog | null>(null);
  const [past, setPast] = useState<{ tool: AiToolStatus; history: ConfigHistory; notice: string | null } | null>(null);
  const [restoring, setRestoring] = useState<number | null>(null);
  const [grants, setGrants] = useState<Grant[]>(() => client.grants());
  const activity = useWatched(client, () => client.activity(userUuid));
  const pause = useWatched(client, () => client.pause());
  const [toasts, setToasts] = useState<Toast[]>([]);
  const applying = useRef(false);
  const [applyingShown, setApplyingShown] = useState(false);
  const nextToast = useRef(1);
  const desktop = client.inDesktopApp();

  function toast(kind: Toast["kind"], text: string, undo?: () => void) {
    const id = nextToast.current++;
    setToasts((list) => [...list, { id, kind, text, undo }]);
    setTimeout(() => dismiss(id), toastMs);
  }
  const dismiss = (id: number) => setToasts((list) => list.filter((t) => t.id !== id));

  async function load() {
    try {
      setTools(await client.status());
      setLoadError(null);
      setGrants(client.grants());
    } catch (error) {
      setLoadError(message(error));
    }
  }

  useEffect(() => {
    if (desktop) void load();
    // Grants are added by the tool service while the page may be open; read them again
    // whenever the person comes back to the window.
    const reread = () => setGrants(client.grants());
    window.addEventListener("focus", reread);
    window.addEventListener("storage", reread);
    // A call that was just noted may have come with a new grant.
    const stop = client.subscribe(reread);
    return () => {
      stop();
      window.removeEventListener("focus", reread);
      window.removeEventListener("storage", reread);
    };
  }, []);

  async function start(tool: AiToolStatus, change: Change) {
    if (busy) return;
    setBusy(tool.id);
    try {
      const preview = await client.preview(tool.id, connects(change));
      if (preview.changes) {
        setDialog(previewDialog(tool, change, preview));
      } else {
        toast("info", unchangedText(tool.name, change));
        void load();
      }
    } catch (error) {
      toast("error", message(error));
    } finally {
      setBusy(null);
    }
  }

  async function confirm() {
    if (!dialog || applying.current) return;
    applying.current = true;
    setApplyingShown(true);
    const { tool, change, preview: shown } = dialog;
    try {
      // The file may have changed since the person read the diff (the tool itself, an
      // editor, another copy of this program): what they confirm is that diff, nothing else.
      let fresh = await client.preview(tool.id, connects(change));
      let step = recheck(shown, fresh);
      let result: ApplyResult | null = null;
      if (step === "apply") {
        // The host applies only while the file still has the text of this preview, so a
        // change in the moment between the two is caught as well.
        try {
          result = await client.apply(tool.id, connects(change), fresh.file_digest);
        } catch (error) {
          if (message(error) !== changedSincePreview(fresh.config_path)) throw error;
          fresh = await client.preview(tool.id, connects(change));
          step = recheck(shown, fresh, true);
        }
      }
      if (step === "changed") {
        setDialog(previewDialog(tool, change, fresh, fileChangedText(fresh.config_path)));
        return;
      }
      if (step === "settled" || result === null) {
        setDialog(null);
        toast("info", settledText(tool, change, fresh.config_path));
        void load();
        return;
      }
      setDialog(null);
      void load();
      toast("success", appliedText(tool.name, change, result.changed));
    } catch (error) {
      toast("error", `${tool.name}: ${message(error)}`);
    } finally {
      applying.current = false;
      setApplyingShown(false);
    }
  }

  async function showHistory(tool: AiToolStatus) {
    if (busy) return;
    setBusy(tool.id);
    try {
      setPast({ tool, history: await client.history(tool.id), notice: null });
    } catch (error) {
      toast("error", `${tool.name}: ${message(error)}`);
    } finally {
      setBusy(null);
    }
  }

  // The diffs the person read are the preview: the host restores only while the file
  // still has the text they were made from.
  async function restore(version: number) {
    if (!past || restoring !== null) return;
    const { tool, history } = past;
    const shown = history.versions.find((v) => v.version === version);
    setRestoring(version);
    try {
      const result = await client.restoreVersion(tool.id, version, history.file_digest);
      setPast(null);
      void load();
      toast("success", restoredText(tool, result, shown ? formatMs(shown.time) : "then"));
    } catch (error) {
      if (message(error) === changedSincePreview(history.config_path)) {
        try {
          setPast({ tool, history: await client.history(tool.id), notice: historyChangedText(history.config_path) });
        } catch (again) {
          toast("error", `${tool.name}: ${message(again)}`);
        }
      } else {
        toast("error", `${tool.name}: ${message(error)}`);
      }
    } finally {
      setRestoring(null);
    }
  }

  function revoke(grant: Grant) {
    const revoked = client.revoke(grant.key, grant.userUuid);
    setGrants(client.grants());
    if (!revoked) return;
    toast("info", revokedText(revoked), () => {
      client.restore(revoked);
      setGrants(client.grants());
    });
  }

  const mine = userUuid ? grantsOf(grants, userUuid) : grants;

  return (
    <section class="aitools">
      <h2>AI tools</h2>
      <div class={"aitools-pause" + (pause.paused ? " paused" : "")}>
        <label>
          <input
            type="checkbox"
            role="switch"
            class="pause-switch"
            checked={pause.paused}
            aria-checked={pause.paused}
            aria-describedby="aitools-pause-note"
            onChange={(event) => client.setPaused((event.currentTarget as HTMLInputElement).checked)}
          />{" "}
          Pause all AI tools
        </label>
        <p id="aitools-pause-note" class="muted" role="status">
          {pause.paused
            ? `Paused${pause.since ? " since " + formatTime(pause.since) : ""}: every call from an AI tool is refused, and told that AI tools are paused, until you switch this off.`
            : "While paused, every call from an AI tool is refused, without asking you."}
        </p>
      </div>
      {!desktop ? (
        <p class="empty">AI tools connect to the desktop app.</p>
      ) : loadError !== null ? (
        <p class="error" role="alert">
          {loadError}
        </p>
      ) : tools === null ? (
        <p class="loading">Looking for AI tools on this computer…</p>
      ) : (
        <ul class="aitools-list">
          {tools.map((tool) => (
            <ToolRow
              key={tool.id}
              tool={tool}
              busy={busy === tool.id}
              onAction={(change) => void start(tool, change)}
              onHistory={() => void showHistory(tool)}
            />
          ))}
        </ul>
      )}

      <h3>Allowed tools</h3>
      {mine.length === 0 ? (
        <p class="empty">{noGrantsText}</p>
      ) : (
        <ul class="grants">
          {mine.map((grant) => (
            <li key={grant.key + "|" + grant.userUuid} data-grant={grant.key}>
              <div>
                <strong>{displayName(grant.client)}</strong>
                <div class="muted">{grantLine(grant, formatTime)}</div>
                {grant.program ? <div class="muted"><code>{grant.program}</code></div> : null}
              </div>
              <button type="button" onClick={() => revoke(grant)}>
                Revoke
              </button>
            </li>
          ))}
        </ul>
      )}

      <Activity
        entries={activity}
        grants={grants}
        userUuid={userUuid}
        formatTime={formatTime}
        formatCallTime={formatCallTime}
        onRevoke={revoke}
        onClear={() => client.clearActivity(userUuid)}
      />

      {past ? (
        <HistoryDialog
          tool={past.tool}
          history={past.history}
          notice={past.notice}
          restoring={restoring}
          onClose={() => setPast(null)}
          onRestore={(version) => void restore(version)}
        />
      ) : null}

      {dialog ? (
        <Dialog dialog={dialog} applying={applyingShown} onCancel={() => setDialog(null)} onConfirm={() => void confirm()} />
      ) : null}

      <div class="toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} class={"toast " + t.kind} role={t.kind === "error" ? "alert" : "status"}>
            <span>{t.text}</span>
            {t.undo ? (
              <button
                type="button"
                onClick={() => {
                  t.undo!();
                  dismiss(t.id);
                }}
              >
                Undo
              </button>
            ) : null}
            <button type="button" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
              ×
            </button>
          </div>
        ))}
      </div>
    </section>
  );
}

function ToolRow({
  tool,
  busy,
  onAction,
  onHistory,
}: {
  tool: AiToolStatus;
  busy: boolean;
  onAction: (change: Change) => void;
  onHistory: () => void;
}) {
  const status = statusLine(tool);
  return (
    <li class="aitool" data-tool={tool.id} aria-busy={busy}>
      <div>
        <strong>{tool.name}</strong>
        <div class={"status " + status.tone}>{status.text}</div>
      </div>
      <div class="actions">
        {actions(tool).map((action) => (
          <button
            type="button"
            key={action.change}
            data-action={action.change}
            disabled={busy || action.disabledReason !== undefined}
            title={action.disabledReason}
            onClick={() => onAction(action.change)}
          >
            {action.label}
          </button>
        ))}
        <button type="button" data-action="history" disabled={busy} onClick={onHistory}>
          History
        </button>
        {actions(tool)
          .filter((a) => a.disabledReason)
          .map((a) => (
            <div class="muted reason" key={a.change + "-reason"}>
              {a.disabledReason}
            </div>
          ))}
      </div>
    </li>
  );
}

function Text({ parts }: { parts: TextPart[] }) {
  return <>{parts.map((p, i) => (p.code ? <code key={i}>{p.text}</code> : <span key={i}>{p.text}</span>))}</>;
}

function Dialog(props: { dialog: PreviewDialog; applying: boolean; onCancel: () => void; onConfirm: () => void }) {
  const { dialog } = props;
  const confirmButton = useRef<HTMLButtonElement>(null);
  useEffect(() => confirmButton.current?.focus(), []);
  return (
    <div class="dialog-backdrop">
      <div
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="aitools-dialog-title"
        onKeyDown={(event) => {
          if (event.key === "Escape") props.onCancel();
        }}
      >
        <h3 id="aitools-dialog-title">{dialog.title}</h3>
        {dialog.notice ? (
          <p class="notice" role="alert">
            {dialog.notice}
          </p>
        ) : null}
        <p class="body">
          <Text parts={dialog.body} />
        </p>
        {dialog.commandLine ? (
          <p class="command">
            <Text parts={dialog.commandLine} />
          </p>
        ) : null}
        <p class="backup">
          <Text parts={dialog.backupLine} />
        </p>
        <pre class="diff">
          {dialog.lines.map((line, i) => (
            <div key={i} class={"diff-" + line.kind}>
              {line.text === "" ? " " : line.text}
            </div>
          ))}
        </pre>
        <div class="buttons">
          <button type="button" onClick={props.onCancel}>
            Cancel
          </button>
          <button type="button" class="primary" ref={confirmButton} aria-busy={props.applying} onClick={props.onConfirm}>
            {dialog.verb}
          </button>
        </div>
      </div>
    </div>
  );
}

function HistoryDialog(props: {
  tool: AiToolStatus;
  history: ConfigHistory;
  notice: string | null;
  restoring: number | null;
  onClose: () => void;
  onRestore: (version: number) => void;
}) {
  const { tool, history } = props;
  const closeButton = useRef<HTMLButtonElement>(null);
  useEffect(() => closeButton.current?.focus(), []);
  const rows = versionRows(history, formatMs);
  return (
    <div class="dialog-backdrop">
      <div
        class="dialog history"
        role="dialog"
        aria-modal="true"
        aria-labelledby="aitools-history-title"
        onKeyDown={(event) => {
          if (event.key === "Escape") props.onClose();
        }}
      >
        <h3 id="aitools-history-title">Earlier versions of {tool.name}’s configuration</h3>
        {props.notice ? (
          <p class="notice" role="alert">
            {props.notice}
          </p>
        ) : null}
        <p class="body">
          Each shows what restoring it changes in <code>{history.config_path}</code> as the file is now.
          {history.backup_path ? (
            <>
              {" "}
              Restoring keeps the current file as <code>{history.backup_path}</code>.
            </>
          ) : null}
        </p>
        {rows.length === 0 ? (
          <p class="empty">{noVersionsText(tool)}</p>
        ) : (
          <ol class="versions">
            {rows.map((row) => (
              <li key={row.version} data-version={row.version}>
                <details>
                  <summary>{row.heading}</summary>
                  {row.same ? (
                    <p class="muted">{row.same}</p>
                  ) : (
                    <>
                      <pre class="diff">
                        {row.lines.map((line, i) => (
                          <div key={i} class={"diff-" + line.kind}>
                            {line.text === "" ? " " : line.text}
                          </div>
                        ))}
                      </pre>
                      <button
                        type="button"
                        disabled={props.restoring !== null}
                        aria-busy={props.restoring === row.version}
                        onClick={() => props.onRestore(row.version)}
                      >
                        Restore this version
                      </button>
                    </>
                  )}
                </details>
              </li>
            ))}
          </ol>
        )}
        <div class="buttons">
          <button type="button" ref={closeButton} onClick={props.onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));
