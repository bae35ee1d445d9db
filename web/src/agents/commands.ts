// The host commands and events of agent sessions: the engine catalogue, starting an
// agent in a folder, one protocol message at a time to it, its end, and the files its
// agent changed.
import type { SessionChanges, UndoResult } from "./changes";

/** One coding agent the host knows how to start, and whether this computer has it. */
export interface Engine {
  id: string;
  label: string;
  installed: boolean;
  launchable: boolean;
}

declare module "../host/contract" {
  interface HostCommands {
    acp_engines: { args: Record<string, never>; result: Engine[] };
    acp_start: { args: { engine: string; cwd: string }; result: string };
    acp_send: { args: { handle: string; message: unknown }; result: null };
    acp_stop: { args: { handle: string }; result: null };
    acp_changes: { args: { handle: string }; result: SessionChanges };
    acp_undo: { args: { handle: string; path?: string }; result: UndoResult };
    acp_forget_changes: { args: { handle: string }; result: null };
  }
  interface HostEvents {
    "acp://message": { handle: string; message: unknown };
    "acp://exit": { handle: string; code: number | null; stderr_tail: string };
  }
}
