// The parts of the window that work whatever screen is open: the tool service that
// serves AI tools and its consent dialog, deep links, the tray's menu and count, and
// the offer of an update.
import { render } from "preact";
import { signInClient } from "./auth/client";
import { DeepLinkInbox } from "./deeplinks";
import { TrayAttention } from "./decisions/client";
import { listen } from "./host";
import { ConsentDialog } from "./mcp/consent_dialog";
import { cloudFor, toolService } from "./mcp/service";
import { navigateTo, parseDeepLink } from "./navigation";
import { Toasts } from "./ui/toasts";
import { updates } from "./updates/client";
import { UpdateOffer } from "./updates/views";
import { windowSession } from "./window_session";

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
  void updates.start();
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
      <UpdateOffer />
    </>,
    overlay,
  );
}
