// The window's root: the sign-in screen while signed out, else the frame. Stored tokens
// mean signed in, so a restarted program opens straight into the frame.
import { useEffect, useState } from "preact/hooks";
import { signInClient, type SignInClient } from "./auth/client";
import { SignInScreen } from "./auth/sign_in";
import type { Claims } from "./auth/state";
import { forgetCloudClients } from "./cloud/client";
import { Frame } from "./frame";

export const sessionEndedMessage = "Your session ended. Sign in again to continue.";

type Phase = { step: "starting" } | { step: "signed-out"; notice?: string } | { step: "signed-in"; person: Claims };

export function App({ auth = signInClient }: { auth?: SignInClient }) {
  const [phase, setPhase] = useState<Phase>({ step: "starting" });

  useEffect(() => {
    let current = true;
    auth.load().then(() => {
      if (current) setPhase(auth.isSignedIn() ? { step: "signed-in", person: auth.claims() } : { step: "signed-out" });
    });
    const stop = auth.onTokensDropped(() => {
      forgetCloudClients();
      setPhase({ step: "signed-out", notice: sessionEndedMessage });
    });
    return () => {
      current = false;
      stop();
    };
  }, [auth]);

  function signOut() {
    forgetCloudClients();
    setPhase({ step: "signed-out" });
    // The screen changes at once; the provider's logout and revoke finish behind it.
    auth.signOut().catch((error) => console.error("sign-out did not finish", error));
  }

  if (phase.step === "starting") return <div class="starting" aria-busy="true" />;
  if (phase.step === "signed-out") {
    return (
      <SignInScreen
        key={phase.notice ?? ""}
        auth={auth}
        notice={phase.notice}
        onSignedIn={() => setPhase({ step: "signed-in", person: auth.claims() })}
      />
    );
  }
  return <Frame auth={auth} person={phase.person} onSignOut={signOut} />;
}
