// What every view of the Coding screen shares: the agents' client (the page's own, or a
// test's), its state as the client announces it, and the words and formats for sessions.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { agents as pageAgents, type AgentClient } from "./client";
import type { AgentState, SavedStatus, Session, SessionStatus } from "./state";
import { useWatched } from "../store";

/** The client the screen works with: the page's own, or a test's. */
export const AgentsContext = createContext<AgentClient>(pageAgents);
export const useAgents = () => useContext(AgentsContext);

/** The store as the client announces it: streamed replies at most once a frame. */
export function useAgentState(): AgentState {
  const agents = useAgents();
  return useWatched(agents, () => agents.state);
}

export const statusText: Record<SessionStatus, string> = {
  starting: "Starting…",
  ready: "Ready",
  working: "Working…",
  failed: "Failed",
  ended: "Ended",
};

export const savedStatusText: Record<SavedStatus, string> = { ...statusText, interrupted: "Interrupted" };

export const live = (session: Session) => session.status === "ready" || session.status === "working";
export const folderName = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;
export const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

// Up and down arrows move between the buttons of a list, as in any list of choices.
export function moveFocus(event: KeyboardEvent) {
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  const list = event.currentTarget as HTMLElement;
  const buttons = [...list.querySelectorAll<HTMLButtonElement>(":scope > li > button")];
  const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0) return;
  event.preventDefault();
  buttons[Math.max(0, Math.min(buttons.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)))].focus();
}
