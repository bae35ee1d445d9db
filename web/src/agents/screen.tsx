// The Coding screen: the agents this computer can run, a form that starts one in a
// folder, the sessions, and the chosen session's transcript with its prompt box.
import { createContext } from "preact";
import { memo } from "preact/compat";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { agents as pageAgents, type AgentClient } from "./client";
import { cachedHtml, markdownBlocks } from "./markdown";
import {
  itemAt,
  pendingPermissions,
  type AgentState,
  type Engine,
  type Item,
  type PermissionItem,
  type Session,
  type SessionStatus,
  type ToolItem,
  type Transcript,
} from "./state";
import { VirtualList } from "./virtual_list";
import "./agents.css";

/** The client the screen works with: the page's own, or a test's. */
export const AgentsContext = createContext<AgentClient>(pageAgents);
const useAgents = () => useContext(AgentsContext);

/** The store, re-read at most once a frame however fast the agents talk. */
function useAgentState(): AgentState {
  const agents = useAgents();
  const [state, setState] = useState(agents.state);
  useEffect(() => {
    let frame = 0;
    const stop = agents.subscribe(() => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setState(agents.state);
      });
    });
    setState(agents.state);
    return () => {
      stop();
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);
  return state;
}

const statusText: Record<SessionStatus, string> = {
  starting: "Starting…",
  ready: "Ready",
  working: "Working…",
  failed: "Failed",
  ended: "Ended",
};

const launchers: Record<string, string> = { "claude-code": "npx (Node.js)", codex: "npx (Node.js)", cursor: "cursor-agent" };

/** Why an engine cannot be started here, or null when it can. */
export function engineProblem(engine: Engine): string | null {
  if (!engine.installed) return `${engine.label} isn’t installed on this computer.`;
  if (!engine.launchable) return `${engine.label} needs ${launchers[engine.id] ?? "its launcher"}, which isn’t installed on this computer.`;
  return null;
}

const live = (session: Session) => session.status === "ready" || session.status === "working";
const folderName = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;
const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

export default function CodingScreen() {
  const agents = useAgents();
  const state = useAgentState();
  const [selected, setSelected] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    agents.loadEngines();
  }, []);

  const session = state.sessions.find((s) => s.handle === selected) ?? (starting ? undefined : state.sessions[0]);
  return (
    <div class="coding">
      <aside class="coding-side">
        <header class="coding-head">
          <h1>Coding</h1>
          <button type="button" class="primary" onClick={() => setStarting(true)} disabled={starting}>
            New session
          </button>
        </header>
        <SessionList sessions={state.sessions} current={session?.handle ?? null} onPick={(h) => (setSelected(h), setStarting(false))} />
        <EngineList engines={state.engines} />
      </aside>
      <section class="coding-main">
        {starting ? (
          <NewSession
            engines={state.engines}
            onCancel={() => setStarting(false)}
            onStarted={(handle) => {
              setSelected(handle);
              setStarting(false);
            }}
          />
        ) : session ? (
          <SessionView key={session.handle} session={session} />
        ) : (
          <div class="empty-state">
            <h2>No coding sessions yet</h2>
            <p>Start an agent in a folder of yours; its work shows here as it happens.</p>
            <button type="button" class="primary" onClick={() => setStarting(true)}>
              New session
            </button>
          </div>
        )}
      </section>
    </div>
  );
}

function SessionList({ sessions, current, onPick }: { sessions: Session[]; current: string | null; onPick: (handle: string) => void }) {
  if (sessions.length === 0) return <p class="muted small">No sessions.</p>;
  return (
    <ul class="session-list" aria-label="Sessions">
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

function NewSession({ engines, onCancel, onStarted }: { engines: Engine[]; onCancel: () => void; onStarted: (handle: string) => void }) {
  const agents = useAgents();
  const usable = engines.filter((e) => engineProblem(e) === null);
  const [engineId, setEngineId] = useState(usable[0]?.id ?? "");
  const recent = useMemo(() => agents.recentFolders(), []);
  const [folder, setFolder] = useState(recent[0] ?? "");
  const [prompt, setPrompt] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!engineId && usable[0]) setEngineId(usable[0].id);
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
  const rows = useMemo(() => transcriptRows(items), [items]);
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
      )}
      <PromptBox session={session} />
    </div>
  );
}

function PromptBox({ session }: { session: Session }) {
  const agents = useAgents();
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement>(null);
  const canSend = session.status === "ready" && session.sessionId !== null;

  function send() {
    const value = text.trim();
    if (!value || !canSend) return;
    agents.prompt(session.handle, value);
    setText("");
  }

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
        placeholder={canSend ? "Ask the agent… (Enter sends, Shift+Enter adds a line)" : statusText[session.status]}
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
        <button type="submit" class="primary" disabled={!canSend || text.trim() === ""}>
          Send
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
