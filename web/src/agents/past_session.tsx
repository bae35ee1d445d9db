// A session kept from an earlier run: its transcript, the files its agent changed, and
// the prompts it still had waiting.
import { useMemo, useState } from "preact/hooks";
import { interruptedText, queuedText } from "./history";
import { type SavedSession, transcriptOf } from "./state";
import { ChangedFiles } from "./changed_files";
import { savedStatusText, timeFormat, useAgents } from "./coding_context";
import { TranscriptView } from "./transcript";

export function PastSessionView({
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
