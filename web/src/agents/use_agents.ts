// What the frame knows of the agents without loading the Coding screen: the number of
// permission requests waiting, for the navigation, and whose sessions these are.
import { useEffect } from "preact/hooks";
import { agents } from "./client";
import { useWatched } from "../store";
import { waitingPermissions } from "./state";

/** Permission requests of running agents that wait for the person. */
export function useWaitingPermissions(): number {
  return useWatched(agents, () => waitingPermissions(agents.state.sessions));
}

/** Keeps the agents' sessions and their history those of the person the window shows. */
export function useAgentsOf(person: string): void {
  useEffect(() => {
    agents.setPerson(person);
    return () => agents.setPerson(null);
  }, [person]);
}
