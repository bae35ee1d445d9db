// The agent sessions the Coding screens show, and the pure rules that turn what an agent
// says into a transcript. Nothing here talks to the host: client.ts does, and feeds the
// results through these functions.
import type { Engine } from "./commands";
import type { PromptQueue } from "./queue";

export type { Engine };

export type SessionStatus = "starting" | "ready" | "working" | "failed" | "ended";
export type Tone = "muted" | "warning" | "danger";
/** A JSON-RPC id as the agent sent it. */
export type RequestId = string | number;

export interface PermissionOption {
  optionId: string;
  name: string;
  kind: string;
}

export interface PlanEntry {
  content: string;
  status: string;
}

export type Item =
  | { kind: "user"; text: string }
  | { kind: "agent"; text: string }
  | { kind: "thought"; text: string }
  | {
      kind: "tool";
      id: string;
      title: string;
      toolKind: string;
      status: string;
      detail: string;
      locations: string[];
    }
  | { kind: "plan"; entries: PlanEntry[] }
  | { kind: "permission"; requestId: RequestId; title: string; options: PermissionOption[]; decided: string | null }
  | { kind: "notice"; text: string; tone: Tone };

export type ToolItem = Extract<Item, { kind: "tool" }>;
export type PermissionItem = Extract<Item, { kind: "permission" }>;

export interface Mode {
  id: string;
  name: string;
}

export interface Session {
  handle: string;
  engine: Engine;
  cwd: string;
  status: SessionStatus;
  sessionId: string | null;
  agentName: string | null;
  modes: Mode[];
  mode: string | null;
  items: Transcript;
  error: string | null;
  startedAt: number;
  /** How the agent's process ended, once it has: shown under the error of a failed session. */
  exitCode: number | null;
  stderrTail: string;
  /** Prompts written while the agent was busy, sent as its turns end. */
  queue: PromptQueue;
}

export interface AgentState {
  engines: Engine[];
  /** Newest first. */
  sessions: Session[];
  /** Sessions kept from this and earlier runs, newest first; null until they are read. */
  past: SavedSession[] | null;
  /** Why the kept sessions are incomplete or not kept, or null. */
  historyProblem: string | null;
}

export const emptyState: AgentState = { engines: [], sessions: [], past: null, historyProblem: null };

// ---------------------------------------------------------------------------------------
// Transcript: an append-mostly list kept in fixed-size blocks, so that replacing the last
// item (every streamed chunk does) copies one block and the list of blocks, never the
// whole transcript. Old blocks are shared between versions.

const blockSize = 128;

export interface Transcript {
  readonly blocks: readonly (readonly Item[])[];
  readonly length: number;
}

export const emptyTranscript: Transcript = { blocks: [], length: 0 };

export function transcriptOf(items: readonly Item[]): Transcript {
  return items.reduce(pushItem, emptyTranscript);
}

export function itemsOf(transcript: Transcript): Item[] {
  return transcript.blocks.flat();
}

export function itemAt(transcript: Transcript, index: number): Item | undefined {
  if (index < 0 || index >= transcript.length) return undefined;
  return transcript.blocks[Math.floor(index / blockSize)][index % blockSize];
}

export function pushItem(transcript: Transcript, item: Item): Transcript {
  const { blocks, length } = transcript;
  const last = blocks[blocks.length - 1];
  if (last && last.length < blockSize) {
    const copy = blocks.slice();
    copy[copy.length - 1] = [...last, item];
    return { blocks: copy, length: length + 1 };
  }
  return { blocks: [...blocks, [item]], length: length + 1 };
}

export function replaceItem(transcript: Transcript, index: number, item: Item): Transcript {
  const b = Math.floor(index / blockSize);
  const block = transcript.blocks[b].slice();
  block[index % blockSize] = item;
  const blocks = transcript.blocks.slice();
  blocks[b] = block;
  return { blocks, length: transcript.length };
}

function findLast(transcript: Transcript, match: (item: Item) => boolean): number {
  for (let i = transcript.length - 1; i >= 0; i--) {
    if (match(itemAt(transcript, i)!)) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// What an agent says.

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : "");

export const detailLimit = 4000;

/** The first `limit` characters (code points, so that no character is cut in half). */
export function cutText(value: string, limit: number): string {
  if (value.length <= limit) return value;
  let end = 0;
  for (let count = 0; count < limit && end < value.length; count++) {
    const code = value.charCodeAt(end);
    end += code >= 0xd800 && code <= 0xdbff && end + 1 < value.length ? 2 : 1;
  }
  return value.slice(0, end);
}

/** The text a content block stands for in the transcript. */
export function blockText(block: unknown): string {
  if (!isObject(block)) return "";
  switch (block.type) {
    case "text":
      return text(block.text);
    case "content":
      return blockText(block.content);
    case "diff":
      return "Edited " + text(block.path);
    case "resource_link":
      return text(block.name) || text(block.uri);
    default:
      return "";
  }
}

function toolDetail(content: unknown): string {
  if (!Array.isArray(content)) return "";
  return cutText(content.map(blockText).filter((t) => t !== "").join("\n"), detailLimit);
}

function toolLocations(locations: unknown): string[] {
  if (!Array.isArray(locations)) return [];
  return locations.map((l) => (isObject(l) ? text(l.path) : "")).filter((p) => p !== "");
}

function toolItem(update: Json): ToolItem {
  return {
    kind: "tool",
    id: text(update.toolCallId),
    title: text(update.title) || "Tool",
    toolKind: text(update.kind) || "other",
    status: text(update.status) || "pending",
    detail: toolDetail(update.content),
    locations: toolLocations(update.locations),
  };
}

/** The transcript after one `session/update`; the same object when nothing changes. */
export function applyUpdate(items: Transcript, update: unknown): Transcript {
  if (!isObject(update)) return items;
  switch (update.sessionUpdate) {
    case "agent_message_chunk":
    case "agent_thought_chunk": {
      const kind = update.sessionUpdate === "agent_message_chunk" ? "agent" : "thought";
      const chunk = blockText(update.content);
      if (chunk === "") return items;
      const last = itemAt(items, items.length - 1);
      if (last && last.kind === kind) return replaceItem(items, items.length - 1, { kind, text: last.text + chunk });
      return pushItem(items, { kind, text: chunk });
    }
    case "tool_call": {
      const tool = toolItem(update);
      const at = findLast(items, (item) => item.kind === "tool" && item.id === tool.id);
      return at < 0 ? pushItem(items, tool) : replaceItem(items, at, tool);
    }
    case "tool_call_update": {
      const id = text(update.toolCallId);
      const at = findLast(items, (item) => item.kind === "tool" && item.id === id);
      if (at < 0) return items;
      const old = itemAt(items, at) as ToolItem;
      const next: ToolItem = { ...old };
      if (typeof update.title === "string") next.title = update.title;
      if (typeof update.status === "string") next.status = update.status;
      if (update.content !== undefined && update.content !== null) next.detail = toolDetail(update.content) || old.detail;
      if (update.locations !== undefined && update.locations !== null) next.locations = toolLocations(update.locations);
      return replaceItem(items, at, next);
    }
    case "plan": {
      const entries = (Array.isArray(update.entries) ? update.entries : []).map((e) => ({
        content: isObject(e) ? text(e.content) : "",
        status: isObject(e) ? text(e.status) : "",
      }));
      const at = findLast(items, (item) => item.kind === "plan");
      return at < 0 ? pushItem(items, { kind: "plan", entries }) : replaceItem(items, at, { kind: "plan", entries });
    }
    default:
      return items;
  }
}

/** The permission item for a `session/request_permission` request. */
export function permissionItem(requestId: RequestId, params: unknown): PermissionItem {
  const p = isObject(params) ? params : {};
  const options = (Array.isArray(p.options) ? p.options : []).filter(isObject).map((o) => ({
    optionId: text(o.optionId),
    name: text(o.name) || text(o.optionId),
    kind: text(o.kind),
  }));
  return { kind: "permission", requestId, title: permissionTitle(params) || "The agent wants to use a tool", options, decided: null };
}

/** The title of the tool call a permission request is about, or "". */
export function permissionTitle(params: unknown): string {
  return isObject(params) && isObject(params.toolCall) ? text(params.toolCall.title) : "";
}

export function pendingPermissions(items: Transcript): number {
  let count = 0;
  for (const block of items.blocks) for (const item of block) if (item.kind === "permission" && item.decided === null) count++;
  return count;
}

/** Permissions still waiting across the sessions that can still be answered. */
export function waitingPermissions(sessions: readonly Session[]): number {
  return sessions
    .filter((s) => s.status === "ready" || s.status === "working")
    .reduce((sum, s) => sum + pendingPermissions(s.items), 0);
}

/** The muted notice for how a turn ended, or null for an ordinary end. */
export function stopNotice(stopReason: string): string | null {
  switch (stopReason) {
    case "end_turn":
      return null;
    case "cancelled":
      return "Stopped.";
    case "max_tokens":
      return "Stopped: reply too long.";
    case "max_turn_requests":
      return "Stopped: too many steps.";
    case "refusal":
      return "The agent declined.";
    default:
      return `Stopped (${stopReason}).`;
  }
}

/** Why an agent that ended in failure did so, from its standard-error tail. */
export function exitText(label: string, stderrTail: string): string {
  if (/login|auth|not logged/i.test(stderrTail)) {
    return `${label} isn’t signed in on this computer. Sign in with its own app or CLI, then start again.`;
  }
  const lines = stderrTail.split("\n").filter((line) => line.trim() !== "");
  if (lines.length > 0) return `${label} stopped: ${lines.slice(-3).join(" · ")}`;
  return `${label} stopped before it was ready.`;
}

/** The session after its agent's process ended. */
export function endSession(session: Session, code: number | null, stderrTail: string): Session {
  if (session.status === "ended") return session;
  // A session whose handshake already failed stays failed, whatever the code.
  const failed = session.status === "starting" || session.status === "failed" || (code !== 0 && code !== null);
  return failed
    ? { ...session, status: "failed", error: exitText(session.engine.label, stderrTail), exitCode: code, stderrTail }
    : { ...session, status: "ended", exitCode: code, stderrTail };
}

/** The modes and current mode a `session/new` result offers. */
export function modesOf(result: unknown): { modes: Mode[]; mode: string | null } {
  const modes = isObject(result) && isObject(result.modes) ? result.modes : {};
  const available = Array.isArray(modes.availableModes) ? modes.availableModes.filter(isObject) : [];
  return {
    modes: available.map((m) => ({ id: text(m.id), name: text(m.name) || text(m.id) })),
    mode: typeof modes.currentModeId === "string" ? modes.currentModeId : null,
  };
}

/** The agent's name from its `initialize` result. */
export function agentNameOf(result: unknown): string | null {
  const info = isObject(result) && isObject(result.agentInfo) ? result.agentInfo : {};
  return text(info.title) || text(info.name) || null;
}

/** A new store with the session of this handle changed; unchanged when there is none. */
export function updateSession(state: AgentState, handle: string, change: (session: Session) => Session): AgentState {
  const index = state.sessions.findIndex((s) => s.handle === handle);
  if (index < 0) return state;
  const next = change(state.sessions[index]);
  if (next === state.sessions[index]) return state;
  const sessions = state.sessions.slice();
  sessions[index] = next;
  return { ...state, sessions };
}

export function addNotice(session: Session, text: string, tone: Tone): Session {
  return { ...session, items: pushItem(session.items, { kind: "notice", text, tone }) };
}

const folderMemory = 5;

/** The folders offered for a new session: the newest first, each once. */
export function rememberFolder(folders: readonly string[], folder: string): string[] {
  return [folder, ...folders.filter((f) => f !== folder)].slice(0, folderMemory);
}

/**
 * How a kept session stands: as it was last written in this run, or, read back after a
 * restart, "interrupted" when it was still running as the program ended.
 */
export type SavedStatus = SessionStatus | "interrupted";

/** A session as kept: what it was, where, when, how it ended and what was said. */
export interface SavedSession {
  /** The session's handle, unique across runs. */
  id: string;
  engine: { id: string; label: string };
  cwd: string;
  agentName: string | null;
  status: SavedStatus;
  error: string | null;
  startedAt: number;
  /** When the session ended, or null while it runs. */
  endedAt: number | null;
  /** When the record was last written; the end of a session the program closed under. */
  updatedAt: number;
  items: Item[];
  /** Prompts that were waiting for the agent's turn to end, in order; never sent. */
  queued: string[];
}
