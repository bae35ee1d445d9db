// The parts of the window that work whatever screen is open: the tool service that
// serves AI tools and its consent dialog, deep links, and the tray's menu and count.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { signInClient } from "./auth/client";
import { cloudClientFor } from "./cloud/client";
import { DeepLinkInbox } from "./deeplinks";
import { TrayAttention } from "./decisions/client";
import { listen } from "./host";
import { ToolService } from "./mcp/client";
import { ConsentDialog } from "./mcp/ConsentDialog";
import { parseDeepLink } from "./mcp/state";
import { navigateTo } from "./navigation";
import { windowSession } from "./window_session";

const toastMs = 6000;
const toastListeners = new Set<(text: string) => void>();

/** Shows a short message over whatever screen is open. */
export function showToast(text: string): void {
  for (const listener of toastListeners) listener(text);
}

function Toasts() {
  const [shown, setShown] = useState<{ id: number; text: string }[]>([]);
  useEffect(() => {
    let next = 1;
    const listener = (text: string) => {
      const id = next++;
      setShown((list) => [...list, { id, text }]);
      setTimeout(() => setShown((list) => list.filter((t) => t.id !== id)), toastMs);
    };
    toastListeners.add(listener);
    return () => void toastListeners.delete(listener);
  }, []);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {shown.map((t) => (
        <p key={t.id} class="toast">
          {t.text}
        </p>
      ))}
    </div>
  );
}

const cloudFor = (person: string, organization: string | null) => cloudClientFor(signInClient, person, organization);

export const toolService = new ToolService({
  signIn: windowSession,
  cloud: (person, organization) => cloudFor(person.uuid, organization),
  navigate: navigateTo,
  toast: showToast,
});

export function startDesktop(): void {
  // Without stored tokens the frame never shows, so nobody else says the sign-in settled.
  signInClient.load().then(
    () => signInClient.isSignedIn() || windowSession.signedOut(),
    () => windowSession.signedOut(),
  );

  void toolService.start();

  const inbox = new DeepLinkInbox(
    (link) => {
      const target = parseDeepLink(link);
      if (target) toolService.open(target);
    },
    (link) => parseDeepLink(link) !== null,
  );
  inbox.start();
  windowSession.subscribe(() => inbox.setSignedIn(windowSession.state().status === "signed_in"));

  new TrayAttention(windowSession, cloudFor).start();
  // The frame opens the decisions section for a tray item; the item itself follows.
  listen("navigate", (target) => {
    if (target.startsWith("attn:")) setTimeout(() => navigateTo({ kind: "decision", id: target.slice(5) }), 0);
  });

  const overlay = document.createElement("div");
  overlay.id = "overlay";
  document.body.append(overlay);
  render(
    <>
      <ConsentDialog consent={toolService.consent} />
      <Toasts />
    </>,
    overlay,
  );
}
