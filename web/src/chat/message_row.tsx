// One message of a channel: its author and time, its text through the Markdown
// renderer, its reactions, and the person's own edits and deletions.
import { memo } from "preact/compat";
import { useState } from "preact/hooks";
import type { PublishResult } from "./relay";
import { openLink } from "./client";
import { type ChatMessage, kinds, shortKey } from "./state";
import { notSentText } from "./composer";
import { type Render, rendered } from "./use_markdown";

const time = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

export const MessageRow = memo(function MessageRow(props: {
  message: ChatMessage;
  self: string;
  names: ReadonlyMap<string, string>;
  render: Render | null;
  onReact: (id: string, author: string) => void;
  publish: (kind: number, target: string, content: string) => Promise<PublishResult>;
}) {
  const { message, self, names, render } = props;
  const [mode, setMode] = useState<"read" | "edit" | "delete">("read");
  const [draft, setDraft] = useState(message.content);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const own = message.pubkey === self && self !== "";

  async function change(kind: number, content: string, failed: string) {
    setBusy(true);
    setProblem(null);
    try {
      const result = await props.publish(kind, message.id, content);
      if (result.accepted) setMode("read");
      else setProblem(`${failed}: ${notSentText(result.message).replace(/^Not sent: /, "")}`);
    } catch (error) {
      setProblem(`${failed}: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      setBusy(false);
    }
  }
  const save = () => {
    const content = draft.trim();
    if (!content || content === message.content) setMode("read");
    else void change(kinds.edit, content, "Not edited");
  };

  return (
    <div class="chat-message" data-message-id={message.id} data-author={message.pubkey}>
      <div class="chat-message-head">
        <strong>{message.pubkey === self ? "You" : (names.get(message.pubkey) ?? shortKey(message.pubkey))}</strong>{" "}
        <time class="muted" dateTime={new Date(message.created_at * 1000).toISOString()}>
          {time.format(new Date(message.created_at * 1000))}
        </time>
      </div>
      {mode === "edit" ? (
        <form
          class="chat-edit"
          onSubmit={(event) => {
            event.preventDefault();
            save();
          }}
        >
          <textarea
            aria-label="Edit your message"
            rows={2}
            value={draft}
            ref={(box) => box?.focus()}
            onInput={(event) => setDraft((event.currentTarget as HTMLTextAreaElement).value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.shiftKey) {
                event.preventDefault();
                save();
              } else if (event.key === "Escape") {
                setMode("read");
              }
            }}
          />
          <button type="submit" disabled={busy}>
            {busy ? "Saving…" : "Save"}
          </button>
          <button type="button" class="link" onClick={() => setMode("read")}>
            Cancel
          </button>
        </form>
      ) : render ? (
        <div
          class="chat-text"
          onClick={(event) => {
            const link = (event.target as HTMLElement).closest("a");
            if (link) {
              event.preventDefault();
              openLink(link.href);
            }
          }}
          // Raw HTML shown as text, pictures as links, then sanitized; see markdown.ts.
          dangerouslySetInnerHTML={{ __html: rendered(render, message.content) }}
        />
      ) : (
        <div class="chat-text plain">{message.content}</div>
      )}
      <div class="chat-reactions">
        {[...message.reactions].map(([text, keys]) => (
          <span class="reaction" title={keys.map((k) => names.get(k) ?? shortKey(k)).join(", ")}>
            {text} {keys.length}
          </span>
        ))}
        {!(message.reactions.get("+1") ?? []).includes(self) && (
          <button type="button" class="link" aria-label="Agree (+1)" onClick={() => props.onReact(message.id, message.pubkey)}>
            +1
          </button>
        )}
        {own && mode === "read" && (
          <>
            <button
              type="button"
              class="link"
              onClick={() => {
                setDraft(message.content);
                setProblem(null);
                setMode("edit");
              }}
            >
              Edit
            </button>
            <button type="button" class="link" onClick={() => setMode("delete")}>
              Delete
            </button>
          </>
        )}
        {mode === "delete" && (
          <span class="chat-confirm" role="group" aria-label="Delete this message?">
            Delete this message for everyone?{" "}
            <button type="button" disabled={busy} onClick={() => void change(kinds.delete, "", "Not deleted")}>
              {busy ? "Deleting…" : "Delete"}
            </button>
            <button type="button" class="link" onClick={() => setMode("read")}>
              Keep
            </button>
          </span>
        )}
      </div>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
});
