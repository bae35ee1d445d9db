import { useEffect, useRef, useState } from "preact/hooks";
import { AppMark } from "../ui/app_mark";
import { cancelledMessage, type SignInClient } from "./client";
import type { SignInView } from "./state";

export interface SignInScreenProps {
  auth: Pick<SignInClient, "signIn">;
  /** Why the person sees this screen again, for example a session that ended. */
  notice?: string;
  onSignedIn: () => void;
}

export function SignInScreen({ auth, notice, onSignedIn }: SignInScreenProps) {
  const [view, setView] = useState<SignInView>({ step: "idle", notice });
  const [copied, setCopied] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const focusTarget = useRef<HTMLButtonElement>(null);
  const linkField = useRef<HTMLInputElement>(null);

  // Each step puts the keyboard on its one main button.
  useEffect(() => {
    focusTarget.current?.focus();
  }, [view.step]);

  useEffect(() => () => abort.current?.abort(), []);

  async function start() {
    const controller = new AbortController();
    abort.current = controller;
    setCopied(false);
    setView({ step: "waiting", link: null });
    try {
      await auth.signIn({
        signal: controller.signal,
        onLink: (link) => !controller.signal.aborted && setView({ step: "waiting", link }),
      });
      if (!controller.signal.aborted) onSignedIn();
    } catch (error) {
      if (controller.signal.aborted) return;
      const message = error instanceof Error ? error.message : String(error);
      setView(message === cancelledMessage ? { step: "idle" } : { step: "failed", message });
    }
  }

  function cancel() {
    abort.current?.abort();
    abort.current = null;
    setView({ step: "idle" });
  }

  async function copy(link: string) {
    try {
      await navigator.clipboard.writeText(link);
    } catch {
      // Without clipboard access the selected field lets the person copy by hand.
      linkField.current?.select();
      if (!document.execCommand?.("copy")) return;
    }
    setCopied(true);
  }

  return (
    <div class="sign-in">
      <div class="sign-in-card">
        <AppMark size={56} />
        <h1>Tessavel Quorvan</h1>
        {view.step === "idle" && (
          <>
            {view.notice && (
              <p class="notice" role="status">
                {view.notice}
              </p>
            )}
            <button type="button" class="primary" ref={focusTarget} onClick={start}>
              Sign in
            </button>
          </>
        )}
        {view.step === "waiting" && (
          <>
            <p role="status">Finish signing in in your browser</p>
            {view.link !== null && (
              <div class="sign-in-link">
                <label for="sign-in-link">If your browser did not open, copy this sign-in link into it:</label>
                <div class="copy-row">
                  <input
                    id="sign-in-link"
                    ref={linkField}
                    type="text"
                    readOnly
                    value={view.link}
                    onFocus={(event) => event.currentTarget.select()}
                  />
                  <button type="button" onClick={() => copy(view.link!)}>
                    Copy
                  </button>
                </div>
                <span class="copied" role="status">
                  {copied ? "Copied." : ""}
                </span>
              </div>
            )}
            <button type="button" ref={focusTarget} onClick={cancel}>
              Cancel
            </button>
          </>
        )}
        {view.step === "failed" && (
          <>
            <p class="error" role="alert">
              {view.message}
            </p>
            <button type="button" class="primary" ref={focusTarget} onClick={start}>
              Sign in again
            </button>
          </>
        )}
      </div>
    </div>
  );
}
