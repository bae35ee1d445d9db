// What the frame knows of the Coding screen: a stand-in that loads the screen (with its
// Markdown renderer and sanitizer) the first time it opens, and the number of permission
// requests waiting, for the navigation.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { agents } from "./client";
import { waitingPermissions } from "./state";

let loaded: ComponentType | null = null;

export function CodingScreen() {
  const [Screen, setScreen] = useState<ComponentType | null>(() => loaded);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (Screen) return;
    import("./screen").then(
      (module) => {
        loaded = module.default;
        setScreen(() => module.default);
      },
      (e) => setError(e instanceof Error ? e.message : String(e)),
    );
  }, []);
  if (error) return <p class="notice notice-danger">The Coding screen couldn’t load: {error}</p>;
  if (!Screen) return <p class="muted">Loading…</p>;
  return <Screen />;
}

/** Permission requests of running agents that wait for the person. */
export function useWaitingPermissions(): number {
  const [count, setCount] = useState(() => waitingPermissions(agents.state.sessions));
  useEffect(() => agents.subscribe((state) => setCount(waitingPermissions(state.sessions))), []);
  return count;
}

/** Keeps the agents' sessions and their history those of the person the window shows. */
export function useAgentsOf(person: string): void {
  useEffect(() => {
    agents.setPerson(person);
    return () => agents.setPerson(null);
  }, [person]);
}
