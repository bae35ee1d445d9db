// The Coding screen: the agents this computer can run, a form that starts one in a
// folder, the sessions of this run and those kept from earlier ones, and the chosen
// session's transcript with its prompt box and the prompts waiting their turn.
import { createContext } from "preact";
import { memo } from "preact/compat";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { agents as pageAgents, type AgentClient } from "./client";
import { diffLines } from "../aitools/state";
import { cutText, fileRows, noChangesText, undoText, type SessionChanges, type UndoResult } from "./changes";
import { interruptedText, lastPrompt, queuedText, searchSessions } from "./history";
import { cachedHtml, markdownBlocks } from "./markdown";
import type { QueuedPrompt } from "./queue";
import {
  itemAt,
  pendingPermissions,
  type AgentState,
  type Engine,
  type Item,
  type PermissionItem,
  type SavedSession,
  type SavedStatus,
  type Session,
  type SessionStatus,
  type ToolItem,
  type Transcript,
  transcriptOf,
} from "./state";
import { VirtualList } from "../ui/virtual_list";
import { ownEntry } from "../own";
import "./agents.css";
import { useWatched } from "../store";

/** The client the screen works with: the page's own, or a test's. */
export const AgentsContext = createContext<AgentClient>(pageAgents);
const useAgents = () => useContext(AgentsContext);

/** The store as the client announces it: streamed replies at most once a frame. */
function useAgentState(): AgentState {
  const agents = useAgents();
  return useWatched(agents, () => agents.state);
}

const statusText: Record<SessionStatus, string> = {
  starting: "Starting…",
  ready: "Ready",
  working: "Working…",
  failed: "Failed",
  ended: "Ended",
};

const savedStatusText: Record<SavedStatus, string> = { ...statusText, interrupted: "Interrupted" };

const launchers: Record<string, string> = { "claude-code": "npx (Node.js)", codex: "npx (Node.js)", cursor: "cursor-agent" };

/** Why an engine cannot be started here, or null when it can. */
export function engineProblem(engine: Engine): string | null {
  if (!engine.installed) return `${engine.label} isn’t installed on this computer.`;
  if (!engine.launchable) return `${engine.label} needs ${ownEntry(launchers, engine.id) ?? "its launcher"}, which isn’t installed on this computer.`;
  return null;
}

const live = (session: Session) => session.status === "ready" || session.status === "working";
const folderName = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;
const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

/** What a new session starts with: from a kept session, its engine, folder and last prompt. */
interface Preset {
  engineId?: string;
  folder?: string;
  prompt?: string;
}

type Selection = { kind: "live" | "past"; id: string } | null;

export default function CodingScreen() {
  const agents = useAgents();
  const state = useAgentState();
  const [selected, setSelected] = useState<Selection>(null);
  const [starting, setStarting] = useState<Preset | null>(null);

  useEffect(() => {
    agents.loadEngines();
    agents.loadHistory();
  }, []);

  const liveHandles = useMemo(() => new Set(state.sessions.map((s) => s.handle)), [state.sessions]);
  const past = useMemo(() => (state.past ?? []).filter((s) => !liveHandles.has(s.id)), [state.past, liveHandles]);
  const pastSession = selected?.kind === "past" ? past.find((s) => s.id === selected.id) : undefined;
  const session =
    selected?.kind === "past"
      ? undefined
      : (state.sessions.find((s) => s.handle === selected?.id) ?? (starting || pastSession ? undefined : state.sessions[0]));
  const pick = (selection: Selection) => {
    setSelected(selection);
    setStarting(null);
  };
  return (
    <div class="coding">
      <aside class="coding-side">
        <header class="coding-head">
          <h1>Coding</h1>
          <button type="button" class="primary" onClick={() => setStarting({})} disabled={starting !== null}>
            New session
          </button>
        </header>
        <SessionList sessions={state.sessions} current={session?.handle ?? null} onPick={(id) => pick({ kind: "live", id })} />
        <PastList
          past={state.past === null ? null : past}
          problem={state.historyProblem}
          current={pastSession?.id ?? null}
          onPick={(id) => pick({ kind: "past", id })}
        />
        <EngineList engines={state.engines} />
      </aside>
      <section class="coding-main">
        {starting ? (
          <NewSession
            key={JSON.stringify(starting)}
            preset={starting}
            engines={state.engines}
            onCancel={() => setStarting(null)}
            onStarted={(handle) => pick({ kind: "live", id: handle })}
          />
        ) : pastSession ? (
          <PastSessionView
            key={pastSession.id}
            saved={pastSession}
            onNewHere={(prompt) => setStarting({ engineId: pastSession.engine.id, folder: pastSession.cwd, prompt: prompt ?? lastPrompt(pastSession) })}
            onDeleted={() => setSelected(null)}
          />
        ) : session ? (
          <SessionView key={session.handle} session={session} />
        ) : (
          <div class="empty-state">
            <h2>No coding sessions yet</h2>
            <p>Start an agent in a folder of yours; its work shows here as it happens, and stays here after the program restarts.</p>
            <button type="button" class="primary" onClick={() => setStarting({})}>
              New session
            </button>
          </div>
        )}
      </section>
    </div>
  );
}

// Up and down arrows move between the buttons of a list, as in any list of choices.
function moveFocus(event: KeyboardEvent) {
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  const list = event.currentTarget as HTMLElement;
  const buttons = [...list.querySelectorAll<HTMLButtonElement>(":scope > li > button")];
  const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0) return;
  event.preventDefault();
  buttons[Math.max(0, Math.min(buttons.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)))].focus();
}

function SessionList({ sessions, current, onPick }: { sessions: Session[]; current: string | null; onPick: (handle: string) => void }) {
  if (sessions.length === 0) return <p class="muted small">No sessions since the program started.</p>;
  return (
    <ul class="session-list" aria-label="Sessions" onKeyDown={moveFocus}>
      {sessions.map((s) => {
        const waiting = live(s) ? pendingPermissions(s.items) : 0;
        return (
          <li key={s.handle}>
            <button type="button" class={s.handle === current ? "active" : ""} aria-current={s.handle === current} onClick={() => onPick(s.handle)}>
              <span class="line">
                <span class="session-title" title={s.cwd}>
                  {s.engine.label} · {folderName(s.cwd)}
                </span>
                {waiting > 0 && (
                  <span class="badge" title={`${waiting} waiting for your OK`}>
                    {waiting}
                  </span>
                )}
              </span>
              <span class="line">
                <span class={`status status-${s.status}`}>{statusText[s.status]}</span>
                <time class="muted small" dateTime={new Date(s.startedAt).toISOString()}>
                  {timeFormat.format(s.startedAt)}
                </time>
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function PastList({
  past,
  problem,
  current,
  onPick,
}: {
  past: SavedSession[] | null;
  problem: string | null;
  current: string | null;
  onPick: (id: string) => void;
}) {
  const [query, setQuery] = useState("");
  const found = useMemo(() => searchSessions(past ?? [], query), [past, query]);
  return (
    <section class="past" aria-label="Earlier sessions">
      <h2>Earlier sessions</h2>
      {problem && <p class="notice notice-warning small">{problem}</p>}
      {past === null ? (
        <p class="muted small">Reading earlier sessions…</p>
      ) : past.length === 0 ? (
        <p class="muted small">None yet. Sessions you run are kept here, also after a restart.</p>
      ) : (
        <>
          <input
            type="search"
            name="history-search"
            class="history-search"
            placeholder="Search transcripts"
            aria-label="Search earlier sessions"
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Escape" && query !== "") {
                e.preventDefault();
                setQuery("");
              }
            }}
          />
          {found.length === 0 ? (
            <p class="muted small" role="status">
              No earlier session mentions “{query.trim()}”.
            </p>
          ) : (
            <ul class="session-list" aria-label="Earlier sessions" onKeyDown={moveFocus}>
              {found.map(({ session: s, excerpt }) => (
                <li key={s.id}>
                  <button type="button" class={s.id === current ? "active" : ""} aria-current={s.id === current} onClick={() => onPick(s.id)}>
                    <span class="line">
                      <span class="session-title" title={s.cwd}>
                        {s.engine.label} · {folderName(s.cwd)}
                      </span>
                    </span>
                    <span class="line">
                      <span class={`status status-${s.status}`}>{savedStatusText[s.status]}</span>
                      <time class="muted small" dateTime={new Date(s.startedAt).toISOString()}>
                        {timeFormat.format(s.startedAt)}
                      </time>
                    </span>
                    {excerpt && <span class="excerpt small muted">{excerpt}</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

function PastSessionView({
  saved,
  onNewHere,
  onDeleted,
}: {
  saved: SavedSession;
  /** Opens a new session in the same folder, with `prompt` or the last one sent filled in. */
  onNewHere: (prompt?: string) => void;
  onDeleted: () => void;
}) {
  const agents = useAgents();
  const items = useMemo(() => transcriptOf(saved.items), [saved.items]);
  const [outcome, setOutcome] = useState<{ text: string; tone: "muted" | "danger" } | null>(null);
  const [exporting, setExporting] = useState(false);
  const [confirming, setConfirming] = useState(false);

  async function exportMarkdown() {
    setExporting(true);
    setOutcome(null);
    try {
      const path = await agents.exportSaved(saved);
      if (path) setOutcome({ text: `Saved to ${path}.`, tone: "muted" });
    } catch (e) {
      setOutcome({ text: `Couldn’t save the transcript: ${e instanceof Error ? e.message : String(e)}`, tone: "danger" });
    } finally {
      setExporting(false);
    }
  }

  return (
    <div class="session past-session" data-status={saved.status}>
      <header class="session-head">
        <div>
          <h2>
            {saved.agentName ?? saved.engine.label} <span class={`status status-${saved.status}`}>{savedStatusText[saved.status]}</span>
          </h2>
          <code class="small" title={saved.cwd}>
            {saved.cwd}
          </code>
          <p class="muted small when">
            Started {timeFormat.format(saved.startedAt)}
            {saved.endedAt !== null && <> · ended {timeFormat.format(saved.endedAt)}</>}
          </p>
        </div>
        <div class="session-actions">
          <button type="button" class="primary" onClick={() => onNewHere()} title="Start a new session in this folder, with this session's last prompt filled in">
            New session here
          </button>
          <button type="button" onClick={exportMarkdown} disabled={exporting}>
            {exporting ? "Saving…" : "Export as Markdown"}
          </button>
          {confirming ? (
            <>
              <button
                type="button"
                class="danger"
                autoFocus
                onClick={async () => {
                  await agents.deleteSaved(saved.id);
                  onDeleted();
                }}
              >
                Delete for good
              </button>
              <button type="button" onClick={() => setConfirming(false)}>
                Keep
              </button>
            </>
          ) : (
            <button type="button" class="danger" onClick={() => setConfirming(true)}>
              Delete
            </button>
          )}
        </div>
      </header>
      {outcome && (
        <p class={`notice notice-${outcome.tone} small`} role={outcome.tone === "danger" ? "alert" : "status"}>
          {outcome.text}
        </p>
      )}
      {saved.status === "failed" && saved.error && (
        <div class="failure" role="note">
          <p>{saved.error}</p>
        </div>
      )}
      {saved.status === "interrupted" && <p class="notice notice-warning small interrupted">{interruptedText}</p>}
      {items.length === 0 ? (
        <p class="muted transcript-empty">Nothing was said in this session.</p>
      ) : (
        <TranscriptView items={items} handle={saved.id} canAnswer={false} />
      )}
      <ChangedFiles handle={saved.id} folder={saved.cwd} />
      {saved.queued.length > 0 && <NotSent prompts={saved.queued} onNewHere={onNewHere} />}
      <p class="muted small read-only">This session is over: its transcript is kept to read, search and export.</p>
    </div>
  );
}

/**
 * The files the session's agent wrote, read from the host when opened (and again on
 * Refresh), each with its diff and a way to put it back as it was before the agent.
 */
function ChangedFiles({ handle, folder }: { handle: string; folder: string }) {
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

/** The prompts a kept session still had waiting: each can be copied or sent in a new session. */
function NotSent({ prompts, onNewHere }: { prompts: string[]; onNewHere: (prompt: string) => void }) {
  const [copied, setCopied] = useState<{ index: number; text: string } | null>(null);
  async function copy(index: number, text: string) {
    try {
      await navigator.clipboard.writeText(text);
      setCopied({ index, text: "Copied." });
    } catch {
      setCopied({ index, text: "Couldn’t copy: select the text and copy it by hand." });
    }
  }
  return (
    <section class="queue not-sent" aria-label="Prompts not sent">
      <p class="queue-head">{queuedText}</p>
      <ol>
        {prompts.map((text, index) => (
          <li class="queued" key={index}>
            <span class="queued-text">{text}</span>
            <button type="button" onClick={() => void copy(index, text)} aria-label={`Copy the prompt “${text.slice(0, 40)}”`}>
              Copy
            </button>
            <button type="button" onClick={() => onNewHere(text)} title="Start a new session in this folder with this prompt filled in">
              New session with this
            </button>
            {copied?.index === index && (
              <span class="muted small" role="status">
                {copied.text}
              </span>
            )}
          </li>
        ))}
      </ol>
    </section>
  );
}

function EngineList({ engines }: { engines: Engine[] }) {
  return (
    <section class="engines" aria-label="Agents on this computer">
      <h2>Agents on this computer</h2>
      {engines.length === 0 ? (
        <p class="muted small">No coding agents found. They run only in the desktop program.</p>
      ) : (
        <ul>
          {engines.map((e) => {
            const problem = engineProblem(e);
            return (
              <li key={e.id} class={problem ? "engine unavailable" : "engine"}>
                <strong>{e.label}</strong> <span class="small">{problem ?? "Ready to start"}</span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function NewSession({
  preset,
  engines,
  onCancel,
  onStarted,
}: {
  preset: Preset;
  engines: Engine[];
  onCancel: () => void;
  onStarted: (handle: string) => void;
}) {
  const agents = useAgents();
  const usable = engines.filter((e) => engineProblem(e) === null);
  const preferred = () => usable.find((e) => e.id === preset.engineId)?.id ?? usable[0]?.id ?? "";
  const [engineId, setEngineId] = useState(preferred);
  const recent = useMemo(() => agents.recentFolders(), []);
  const [folder, setFolder] = useState(preset.folder ?? recent[0] ?? "");
  const [prompt, setPrompt] = useState(preset.prompt ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!engineId && usable[0]) setEngineId(preferred());
  }, [engines]);

  async function choose() {
    setError(null);
    try {
      const chosen = await agents.chooseFolder();
      if (chosen) setFolder(chosen);
    } catch (e) {
      setError(`Couldn’t open the folder dialog: ${e instanceof Error ? e.message : String(e)}`);
    }
  }

  async function start(event: Event) {
    event.preventDefault();
    const engine = engines.find((e) => e.id === engineId);
    if (!engine || !folder) return;
    setBusy(true);
    setError(null);
    try {
      const handle = await agents.start(engine, folder);
      onStarted(handle);
      const text = prompt.trim();
      if (text && agents.session(handle)?.status === "ready") agents.prompt(handle, text);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="new-session" onSubmit={start} aria-label="New session">
      <h2>New session</h2>
      {usable.length === 0 && (
        <p class="notice notice-warning">
          {engines.length === 0 ? "No coding agents are available here." : "None of the agents can start on this computer yet; see why on the left."}
        </p>
      )}
      <label>
        Agent
        <select value={engineId} onChange={(e) => setEngineId((e.target as HTMLSelectElement).value)} name="engine">
          {engines.map((e) => (
            <option key={e.id} value={e.id} disabled={engineProblem(e) !== null}>
              {e.label}
              {engineProblem(e) ? " (unavailable)" : ""}
            </option>
          ))}
        </select>
      </label>
      <div class="field">
        <span>Folder</span>
        <div class="folder-row">
          <code class="folder" title={folder}>
            {folder || "No folder chosen"}
          </code>
          <button type="button" onClick={choose} name="choose-folder">
            Choose folder…
          </button>
        </div>
        {recent.length > 0 && (
          <div class="recent" aria-label="Recent folders">
            {recent.map((f) => (
              <button type="button" class={f === folder ? "chip active" : "chip"} key={f} title={f} onClick={() => setFolder(f)}>
                {folderName(f)}
              </button>
            ))}
          </div>
        )}
      </div>
      <label>
        First prompt (optional)
        <textarea rows={4} value={prompt} name="first-prompt" onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)} />
      </label>
      {error && (
        <p class="notice notice-danger" role="alert">
          {error}
        </p>
      )}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || !folder || !engineId}>
          {busy ? "Starting…" : "Start"}
        </button>
        <button type="button" onClick={onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function SessionView({ session }: { session: Session }) {
  const agents = useAgents();
  const handle = session.handle;
  const canAnswer = live(session);
  const items = session.items;
  return (
    <div class="session" data-status={session.status}>
      <header class="session-head">
        <div>
          <h2>
            {session.agentName ?? session.engine.label} <span class={`status status-${session.status}`}>{statusText[session.status]}</span>
          </h2>
          <code class="small" title={session.cwd}>
            {session.cwd}
          </code>
        </div>
        <div class="session-actions">
          {session.modes.length > 0 && (
            <label class="small">
              Mode{" "}
              <select
                value={session.mode ?? ""}
                disabled={!live(session)}
                onChange={(e) => agents.setMode(handle, (e.target as HTMLSelectElement).value)}
                name="mode"
              >
                {session.mode === null && <option value="">—</option>}
                {session.modes.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          <button type="button" onClick={() => agents.stop(handle)} disabled={session.status === "ended" || session.status === "failed"}>
            Stop
          </button>
          <button type="button" class="danger" onClick={() => agents.remove(handle)}>
            Remove
          </button>
        </div>
      </header>
      {session.status === "failed" && (
        <div class="failure" role="alert">
          <p>{session.error}</p>
          {(session.exitCode !== null || session.stderrTail !== "") && (
            <details open>
              <summary>{session.exitCode === null ? "What the agent wrote" : `Exit code ${session.exitCode}; what the agent wrote`}</summary>
              <pre>{session.stderrTail || "(nothing)"}</pre>
            </details>
          )}
        </div>
      )}
      {items.length === 0 ? (
        <p class="muted transcript-empty">{session.status === "starting" ? "Starting the agent…" : "Nothing said yet."}</p>
      ) : (
        <TranscriptView items={items} handle={handle} canAnswer={canAnswer} />
      )}
      <ChangedFiles handle={handle} folder={session.cwd} />
      {session.queue.prompts.length > 0 && <QueueView session={session} />}
      <PromptBox session={session} />
    </div>
  );
}

/** A transcript, live or kept: the same rows and the same sanitizing Markdown either way. */
function TranscriptView({ items, handle, canAnswer }: { items: Transcript; handle: string; canAnswer: boolean }) {
  const rows = useMemo(() => transcriptRows(items), [items]);
  return (
    <VirtualList
      class="transcript"
      label="Transcript"
      count={rows.length}
      renderRow={(i) => {
        const row = rows[i];
        return row.block === undefined ? (
          <ItemView item={itemAt(items, row.index)!} handle={handle} canAnswer={canAnswer} />
        ) : (
          <AgentBlock block={row.block} more={row.more} />
        );
      }}
    />
  );
}

function QueueView({ session }: { session: Session }) {
  const agents = useAgents();
  const { prompts, editing, held } = session.queue;
  const ended = session.status === "ended" || session.status === "failed";
  const note = ended
    ? "Not sent: the session has ended."
    : (held ?? (prompts.length === 1 ? "Sent when the agent’s turn ends." : "Sent one by one as the agent’s turns end, in this order."));
  return (
    <section class="queue" aria-label="Waiting prompts">
      <div class="queue-head">
        <strong class="small">Waiting ({prompts.length})</strong>
        <span class="muted small" role="status">
          {note}
        </span>
        {held && !ended && session.status === "ready" && (
          <button type="button" class="primary" onClick={() => agents.sendQueued(session.handle)}>
            Send next
          </button>
        )}
      </div>
      <ol>
        {prompts.map((p) => (
          <QueuedRow key={p.id} prompt={p} handle={session.handle} editing={editing === p.id} />
        ))}
      </ol>
    </section>
  );
}

function QueuedRow({ prompt, handle, editing }: { prompt: QueuedPrompt; handle: string; editing: boolean }) {
  const agents = useAgents();
  const [draft, setDraft] = useState(prompt.text);
  if (editing) {
    return (
      <li class="queued editing">
        <textarea
          rows={2}
          aria-label="Change the waiting prompt"
          value={draft}
          autoFocus
          onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              agents.saveQueued(handle, prompt.id, draft);
            } else if (e.key === "Escape") {
              e.preventDefault();
              agents.saveQueued(handle, prompt.id, null);
            }
          }}
        />
        <button type="button" class="primary" onClick={() => agents.saveQueued(handle, prompt.id, draft)} disabled={draft.trim() === ""}>
          Save
        </button>
        <button type="button" onClick={() => agents.saveQueued(handle, prompt.id, null)}>
          Cancel
        </button>
      </li>
    );
  }
  return (
    <li class="queued">
      <span class="queued-text">{prompt.text}</span>
      <button
        type="button"
        onClick={() => {
          setDraft(prompt.text);
          agents.editQueued(handle, prompt.id);
        }}
      >
        Edit
      </button>
      <button type="button" class="danger" onClick={() => agents.dropQueued(handle, prompt.id)} aria-label={`Remove the waiting prompt “${prompt.text.slice(0, 40)}”`}>
        Remove
      </button>
    </li>
  );
}

function PromptBox({ session }: { session: Session }) {
  const agents = useAgents();
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement>(null);
  const canSend = session.status === "ready" && session.sessionId !== null;
  // While the agent starts or works, what the person sends waits its turn.
  const canQueue = session.status === "starting" || session.status === "working";

  function send() {
    const value = text.trim();
    if (!value || !(canSend || canQueue)) return;
    agents.prompt(session.handle, value);
    setText("");
  }

  const placeholder = canSend
    ? "Ask the agent… (Enter sends, Shift+Enter adds a line)"
    : canQueue
      ? "The agent is busy; what you send now waits its turn. (Enter queues)"
      : statusText[session.status];

  return (
    <form
      class="prompt"
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      <textarea
        ref={box}
        rows={3}
        name="prompt"
        aria-label="Prompt"
        placeholder={placeholder}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div class="prompt-actions">
        {session.status === "working" ? (
          <button type="button" onClick={() => agents.cancel(session.handle)}>
            Cancel
          </button>
        ) : null}
        <button type="submit" class="primary" disabled={!(canSend || canQueue) || text.trim() === ""}>
          {canQueue ? "Queue" : "Send"}
        </button>
      </div>
    </form>
  );
}

const ItemView = memo(function ItemView({ item, handle, canAnswer }: { item: Item; handle: string; canAnswer: boolean }) {
  switch (item.kind) {
    case "user":
      return <div class="item user">{item.text}</div>;
    case "agent":
      // Shown block by block (AgentBlock); an item alone still reads as one reply.
      return <AgentBlock block={item.text} />;
    case "thought":
      return (
        <details class="item thought">
          <summary>Thought</summary>
          <p>{item.text}</p>
        </details>
      );
    case "tool":
      return <ToolView tool={item} />;
    case "plan":
      return (
        <div class="item plan">
          <strong>Plan</strong>
          <ol>
            {item.entries.map((e, i) => (
              <li key={i} class={`plan-${e.status}`}>
                <span class="plan-status">{e.status === "completed" ? "✓" : e.status === "in_progress" ? "…" : "○"}</span> {e.content}
              </li>
            ))}
          </ol>
        </div>
      );
    case "permission":
      return <PermissionView item={item} handle={handle} canAnswer={canAnswer} />;
    case "notice":
      return <div class={`item notice notice-${item.tone}`}>{item.text}</div>;
  }
});

/** One row of the transcript's list: an item, or one Markdown block of an agent's reply. */
interface Row {
  index: number;
  block?: string;
  /** A block that continues the reply of the row before. */
  more?: boolean;
}

// Replies are split into rows by block, so that a long reply is windowed like the rest of
// the transcript instead of laid out whole on every change. Items never change in place,
// so each reply's blocks are kept by item.
const replyBlocks = new WeakMap<Item, string[]>();

function transcriptRows(items: Transcript): Row[] {
  const rows: Row[] = [];
  for (let index = 0; index < items.length; index++) {
    const item = itemAt(items, index)!;
    if (item.kind !== "agent") {
      rows.push({ index });
      continue;
    }
    let blocks = replyBlocks.get(item);
    if (!blocks) replyBlocks.set(item, (blocks = markdownBlocks(item.text)));
    blocks.forEach((block, i) => rows.push({ index, block, more: i > 0 }));
  }
  return rows;
}

const AgentBlock = memo(function AgentBlock({ block, more }: { block: string; more?: boolean }) {
  const agents = useAgents();
  return (
    <div
      class={more ? "item agent more" : "item agent"}
      onClick={(event) => openLinks(agents, event)}
      dangerouslySetInnerHTML={{ __html: cachedHtml(block) }}
    />
  );
});

// Links in an agent's reply open in the browser; the window itself only shows the app.
function openLinks(agents: AgentClient, event: MouseEvent) {
  const link = (event.target as Element).closest?.("a[href]") as HTMLAnchorElement | null;
  if (!link) return;
  event.preventDefault();
  if (/^https?:/i.test(link.href)) agents.openLink(link.href).catch(() => {});
}

function ToolView({ tool }: { tool: ToolItem }) {
  const agents = useAgents();
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <div class={`item tool tool-${tool.status}`}>
      <div class="tool-head">
        <span class={`tool-status tool-status-${tool.status}`}>{tool.status.replace(/_/g, " ")}</span>
        <strong class="tool-title">{tool.title}</strong>
        <span class="muted small">{tool.toolKind}</span>
      </div>
      {tool.detail && <pre class="tool-detail">{tool.detail}</pre>}
      {tool.locations.length > 0 && (
        <ul class="locations">
          {tool.locations.map((path) => (
            <li key={path}>
              <code>{path}</code>{" "}
              <button
                type="button"
                class="link"
                onClick={() => {
                  setProblem(null);
                  agents.reveal(path).catch((e) => setProblem(e instanceof Error ? e.message : String(e)));
                }}
              >
                Show in folder
              </button>
            </li>
          ))}
        </ul>
      )}
      {problem && <p class="notice notice-warning small">{problem}</p>}
    </div>
  );
}

function PermissionView({ item, handle, canAnswer }: { item: PermissionItem; handle: string; canAnswer: boolean }) {
  const agents = useAgents();
  return (
    <div class={item.decided === null ? "item permission waiting" : "item permission"} role="group" aria-label="Permission request">
      <p>
        <strong>The agent asks:</strong> {item.title}
      </p>
      {item.decided !== null ? (
        <p class="muted small">Answered: {item.decided}</p>
      ) : canAnswer ? (
        <div class="actions">
          {item.options.map((option) => (
            <button
              type="button"
              key={option.optionId}
              class={option.kind.startsWith("allow") ? "primary" : ""}
              onClick={() => agents.answer(handle, item.requestId, option)}
            >
              {option.name}
            </button>
          ))}
          {item.options.length === 0 && (
            <button type="button" onClick={() => agents.answer(handle, item.requestId, null)}>
              Dismiss
            </button>
          )}
        </div>
      ) : (
        <p class="muted small">Not answered; the session has ended.</p>
      )}
    </div>
  );
}
