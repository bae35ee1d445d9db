// Asks the person, one tool at a time, whether an AI tool may act as them. Prompts that
// arrive meanwhile wait in line behind the one shown.
import { useEffect, useRef } from "preact/hooks";
import type { Consent, ConsentPrompt } from "./consent";
import { displayName } from "./grants";
import { argumentsText } from "./ledger";
import { useWatched } from "../store";
import "./mcp.css";

const usePrompts = (consent: Consent): ConsentPrompt[] => useWatched(consent, () => consent.prompts());

export function ConsentDialog({ consent }: { consent: Consent }) {
  const prompts = usePrompts(consent);
  const box = useRef<HTMLDivElement>(null);
  const prompt = prompts[0];

  // A new prompt takes the focus, but no button has it: a stray Enter from whatever the
  // person was typing must not answer a question they have not read.
  useEffect(() => {
    if (prompt) box.current?.focus();
  }, [prompt?.id]);

  if (!prompt) return null;
  const display = displayName(prompt.client);
  const waiting = prompts.length - 1;

  function onKeyDown(event: KeyboardEvent) {
    if (event.key === "Escape") {
      event.preventDefault();
      consent.answer(prompt.id, false);
    } else if (event.key === "Tab") {
      // Keep the focus inside the dialog while it waits for an answer.
      const buttons = [...(box.current?.querySelectorAll("button") ?? [])];
      if (buttons.length === 0) return;
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
      event.preventDefault();
      buttons[next].focus();
    }
  }

  return (
    <div class="mcp-backdrop">
      <div
        class="mcp-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="consent-title"
        aria-describedby="consent-body"
        tabIndex={-1}
        ref={box}
        onKeyDown={onKeyDown}
        data-prompt={prompt.id}
      >
        <h2 id="consent-title">{display} wants to use Tessavel</h2>
        <div id="consent-body">
          <p>
            It will act as <strong>{prompt.email || "you"}</strong> in <strong>{prompt.orgName || "your organization"}</strong>:
            it can read decisions, runs, coding sessions and apps there, and show them in this window. It can’t decide anything.
          </p>
          <dl class="mcp-facts">
            <dt>Tool</dt>
            <dd>{prompt.client.trim() || "An AI tool"}</dd>
            {prompt.program && (
              <>
                <dt>Program</dt>
                <dd>
                  <code class="consent-program">{prompt.program}</code>
                </dd>
              </>
            )}
            <dt>First call</dt>
            <dd>
              <code class="consent-tool">{prompt.tool || "unnamed"}</code>
            </dd>
            <dt>Arguments</dt>
            <dd>
              <pre class="mcp-arguments consent-arguments">{argumentsText(prompt.arguments)}</pre>
            </dd>
          </dl>
        </div>
        {waiting > 0 && (
          <p class="mcp-muted">{waiting === 1 ? "1 more tool is waiting to ask." : `${waiting} more tools are waiting to ask.`}</p>
        )}
        <div class="mcp-actions">
          <button type="button" class="consent-deny" onClick={() => consent.answer(prompt.id, false)}>
            Deny
          </button>
          <button type="button" class="consent-allow primary" onClick={() => consent.answer(prompt.id, true)}>
            Allow
          </button>
        </div>
      </div>
    </div>
  );
}
