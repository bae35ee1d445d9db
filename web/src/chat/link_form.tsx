// Opening a chat from a link the person pastes.
import { useState } from "preact/hooks";
import { openChatLink } from "./client";
import { type LinkedApp, linkProblemText } from "./state";

export function LinkForm({ organization, onOpened }: { organization: string | null; onOpened: (app: LinkedApp) => void }) {
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  async function submit() {
    if (busy || !link.trim()) return;
    setBusy(true);
    setProblem(null);
    try {
      onOpened(await openChatLink(organization, link.trim()));
      setLink("");
    } catch (error) {
      setProblem(linkProblemText(error));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form
      class="chat-link"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <label for="chat-link">Open a chat link</label>
      <input
        id="chat-link"
        type="text"
        inputMode="url"
        placeholder="https://chat.example.com"
        value={link}
        onInput={(event) => setLink((event.currentTarget as HTMLInputElement).value)}
      />
      <button type="submit" disabled={busy || link.trim() === ""}>
        {busy ? "Opening…" : "Open"}
      </button>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </form>
  );
}
