// Writing a message in a channel, with the typing notice the others see.
import { useRef, useState } from "preact/hooks";
import type { ChatConnection } from "./client";
import { kinds } from "./state";

const typingEveryMs = 3000;

export function Composer({ connection, channel, name }: { connection: ChatConnection; channel: string; name: string }) {
  const relay = connection.relay!;
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const lastTyping = useRef(0);

  async function send() {
    const content = text.trim();
    if (!content || sending) return;
    setSending(true);
    setProblem(null);
    try {
      const result = await relay.publish({ kind: kinds.message, content, tags: [["h", channel]] });
      if (result.accepted) setText("");
      else setProblem(notSentText(result.message));
    } catch (error) {
      setProblem(`Not sent: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      setSending(false);
    }
  }

  function typed(value: string) {
    setText(value);
    const now = Date.now();
    if (value.trim() && now - lastTyping.current > typingEveryMs && relay.state === "ready") {
      lastTyping.current = now;
      void relay.publish({ kind: kinds.typing, content: "", tags: [["h", channel]] }).catch(() => {});
    }
  }

  return (
    <form
      class="chat-composer"
      onSubmit={(event) => {
        event.preventDefault();
        void send();
      }}
    >
      <textarea
        aria-label={`Message #${name}`}
        placeholder={`Message #${name}`}
        rows={2}
        value={text}
        onInput={(event) => typed((event.currentTarget as HTMLTextAreaElement).value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey) {
            event.preventDefault();
            void send();
          }
        }}
      />
      <button type="submit" disabled={sending || text.trim() === ""}>
        {sending ? "Sending…" : "Send"}
      </button>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </form>
  );
}

export function notSentText(message: string): string {
  if (message === "not-connected") return "Not sent: the chat is not connected. It reconnects by itself; try again in a moment.";
  if (message === "timeout") return "Not sent: the chat did not confirm the message in time.";
  if (message === "connection-closed") return "Not sent: the connection closed before the chat confirmed the message.";
  return `Not sent: ${message || "the chat refused the message."}`;
}
