// A question asked before something that cannot be undone (revoking, disconnecting): the
// safe answer is the default for Escape, the action button takes the focus.
import "./confirm.css";

export interface Question {
  text: string;
  verb: string;
  run: () => void;
}

export function ConfirmDialog({ question, onClose }: { question: Question; onClose: () => void }) {
  return (
    <div class="confirm-backdrop">
      <div
        class="confirm"
        role="alertdialog"
        aria-modal="true"
        aria-label={question.verb}
        onKeyDown={(event) => event.key === "Escape" && onClose()}
      >
        <p>{question.text}</p>
        <div class="buttons">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            class="primary danger"
            data-action="confirm"
            ref={(element) => element?.focus()}
            onClick={() => {
              onClose();
              question.run();
            }}
          >
            {question.verb}
          </button>
        </div>
      </div>
    </div>
  );
}

/**
 * Copies a text to the clipboard: the asynchronous clipboard where the page may use it,
 * else the older copy command on a hidden field. Answers whether it worked.
 */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.style.position = "fixed";
    field.style.opacity = "0";
    document.body.appendChild(field);
    field.select();
    try {
      return document.execCommand("copy");
    } catch {
      return false;
    } finally {
      field.remove();
    }
  }
}
