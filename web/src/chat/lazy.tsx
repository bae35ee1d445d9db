// The Chat section's entry: the chat screen and its cryptography load when the section
// is first opened, not with the window.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

let loading: Promise<ComponentType> | null = null;

export function ChatSection() {
  const [Screen, setScreen] = useState<ComponentType | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let current = true;
    loading ??= import("./screen").then((m): ComponentType => () => <m.ChatScreen />);
    loading.then(
      (screen) => current && setScreen(() => screen),
      () => {
        loading = null;
        if (current) setFailed(true);
      },
    );
    return () => {
      current = false;
    };
  }, []);
  if (failed) return <p class="error" role="alert">The chat could not be loaded. Reload the window to try again.</p>;
  return Screen ? <Screen /> : <p class="muted">Loading the chat…</p>;
}
