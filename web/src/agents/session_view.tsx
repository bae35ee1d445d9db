// A running session: its transcript, the prompts waiting their turn, and the prompt box.
import { useRef, useState } from "preact/hooks";
import type { QueuedPrompt } from "./queue";
import type { Session } from "./state";
import { ChangedFiles } from "./changed_files";
import { live, statusText, useAgents } from "./coding_context";
import { TranscriptView } from "./transcript";

export function SessionView({ session }: { session: Session }) {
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
