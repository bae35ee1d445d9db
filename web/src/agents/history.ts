// Every agent session's transcript, kept in the page's local storage so that a session
// can be found again after the program restarts. One versioned JSON value holds them all,
// newest first, bounded in count and size (the oldest go first), and written at most once
// per `writeDelay` however fast an agent talks. What cannot be read is left out with a
// sentence that says so, never a failure of the screen.
import { systemClock, type Clock } from "../clock";
import { parseStored } from "../storage";
import {
  itemsOf,
  type Item,
  type PermissionOption,
  type PlanEntry,
  type SavedSession,
  type SavedStatus,
  type Session,
  type Tone,
} from "./state";

/** Where versions before per-person histories kept everyone's sessions together. */
export const historyStorageKey = "tq.agents.history";
export const historyVersion = 1;

/**
 * Each person's sessions under a key of their own, so that whoever signs in next on this
 * computer account sees only their own; sessions run while nobody was signed in apart.
 */
export const historyKeyOf = (person: string | null): string =>
  person === null ? "tq.agents.history.signed-out" : `tq.agents.history.person.${person}`;
/** Who took over the shared history of earlier versions. */
export const adoptedHistoryKey = "tq.agents.history.adopted-by";

/**
 * Gives the shared history of earlier versions to the first person who signs in without
 * a history of their own: it was theirs on a computer account one person uses, and
 * nobody after them gets it. The shared value itself stays as it was.
 */
export function adoptEarlierHistory(storage: HistoryStorage, person: string): void {
  try {
    if (storage.getItem(historyKeyOf(person)) !== null || storage.getItem(adoptedHistoryKey) !== null) return;
    const earlier = storage.getItem(historyStorageKey);
    if (earlier === null) return;
    storage.setItem(adoptedHistoryKey, person);
    storage.setItem(historyKeyOf(person), earlier);
  } catch {
    // Without room, the person starts with an empty list; the earlier value stays.
  }
}

export interface HistoryLimits {
  sessions: number;
  /** Characters of the whole stored value. */
  chars: number;
  /** Characters of one session; longer transcripts lose their beginning. */
  sessionChars: number;
  /** Characters of one item's text. */
  itemChars: number;
}

// Local storage holds about five million characters for the whole page, shared with the
// other features: the history takes at most a third of it.
export const historyLimits: HistoryLimits = { sessions: 500, chars: 1_500_000, sessionChars: 400_000, itemChars: 100_000 };

export const unreadableHistory = "Earlier sessions couldn’t be read, so the list starts again.";
/** Where unreadable history is set aside before new sessions replace it. */
export const unreadableKeyOf = (key: string): string => `${key}.unreadable`;
export const unreadableStorageKey = unreadableKeyOf(historyStorageKey);
export const newerHistory = "Earlier sessions were saved by a newer version of Tessavel Quorvan; this version shows none and doesn’t change them.";
export const historyFull = "Sessions can’t be saved: the page’s storage is full.";
export const cutNotice = "Earlier parts of this session weren’t kept: it was too long to save.";

const finished = (status: SavedStatus) => status === "ended" || status === "failed" || status === "interrupted";

// ---------------------------------------------------------------------------------------
// Reading what was stored. Each member is checked; an item or a session that does not
// have the shape it must have is left out alone.

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const str = (value: unknown): string => (typeof value === "string" ? value : "");
const strOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
const statuses: readonly SavedStatus[] = ["starting", "ready", "working", "failed", "ended", "interrupted"];
const tones: readonly Tone[] = ["muted", "warning", "danger"];

function itemOf(value: unknown): Item | null {
  if (!isObject(value)) return null;
  switch (value.kind) {
    case "user":
    case "agent":
    case "thought":
      return typeof value.text === "string" ? { kind: value.kind, text: value.text } : null;
    case "tool":
      return {
        kind: "tool",
        id: str(value.id),
        title: str(value.title) || "Tool",
        toolKind: str(value.toolKind) || "other",
        status: str(value.status) || "pending",
        detail: str(value.detail),
        locations: Array.isArray(value.locations) ? value.locations.filter((l): l is string => typeof l === "string") : [],
      };
    case "plan":
      return {
        kind: "plan",
        entries: (Array.isArray(value.entries) ? value.entries : [])
          .filter(isObject)
          .map((e): PlanEntry => ({ content: str(e.content), status: str(e.status) })),
      };
    case "permission": {
      const requestId = typeof value.requestId === "number" ? value.requestId : str(value.requestId);
      return {
        kind: "permission",
        requestId,
        title: str(value.title),
        options: (Array.isArray(value.options) ? value.options : [])
          .filter(isObject)
          .map((o): PermissionOption => ({ optionId: str(o.optionId), name: str(o.name), kind: str(o.kind) })),
        decided: strOrNull(value.decided),
      };
    }
    case "notice":
      return typeof value.text === "string"
        ? { kind: "notice", text: value.text, tone: tones.includes(value.tone as Tone) ? (value.tone as Tone) : "muted" }
        : null;
    default:
      return null;
  }
}

function savedOf(value: unknown): SavedSession | null {
  if (!isObject(value) || !isObject(value.engine)) return null;
  const id = str(value.id);
  const startedAt = num(value.startedAt);
  const engineId = str(value.engine.id);
  if (!id || startedAt === null || !engineId || typeof value.cwd !== "string") return null;
  const updatedAt = num(value.updatedAt) ?? startedAt;
  const stored = statuses.includes(value.status as SavedStatus) ? (value.status as SavedStatus) : "ended";
  // A session still running when the program closed was cut off, not finished: its last
  // turn may have had more to say.
  const status = finished(stored) ? stored : "interrupted";
  return {
    id,
    engine: { id: engineId, label: str(value.engine.label) || engineId },
    cwd: value.cwd,
    agentName: strOrNull(value.agentName),
    status,
    error: strOrNull(value.error),
    startedAt,
    endedAt: num(value.endedAt) ?? updatedAt,
    updatedAt,
    items: (Array.isArray(value.items) ? value.items : []).map(itemOf).filter((i): i is Item => i !== null),
    queued: (Array.isArray(value.queued) ? value.queued : []).filter((q): q is string => typeof q === "string" && q !== ""),
  };
}

export interface ReadHistory {
  sessions: SavedSession[];
  /** What went wrong reading, for the person, or null. */
  problem: string | null;
  /** Whether this version may write over what is stored. */
  writable: boolean;
}

/** The stored history, newest first. */
export function parseHistory(text: string | null): ReadHistory {
  if (text === null || text === "") return { sessions: [], problem: null, writable: true };
  const value = parseStored(text);
  if (!isObject(value) || typeof value.version !== "number" || !Array.isArray(value.sessions)) {
    return { sessions: [], problem: unreadableHistory, writable: true };
  }
  if (value.version > historyVersion) return { sessions: [], problem: newerHistory, writable: false };
  const seen = new Set<string>();
  const sessions = value.sessions
    .map(savedOf)
    .filter((s): s is SavedSession => s !== null && !seen.has(s.id) && (seen.add(s.id), true))
    .sort((a, b) => b.startedAt - a.startedAt);
  return { sessions, problem: null, writable: true };
}

// ---------------------------------------------------------------------------------------
// Bounds.

/** A text within about `limit` characters: its beginning and its end, with what is left out named between. */
export function cutMiddle(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const half = Math.floor(limit / 2);
  // Neither part starts or ends in the middle of a character.
  const last = text.charCodeAt(half - 1);
  const head = text.slice(0, last >= 0xd800 && last <= 0xdbff ? half - 1 : half);
  let from = text.length - half;
  const first = text.charCodeAt(from);
  if (first >= 0xdc00 && first <= 0xdfff) from++;
  const left = from - head.length;
  return `${head}\n\n… ${new Intl.NumberFormat().format(left)} characters not kept …\n\n${text.slice(from)}`;
}

function cutItem(item: Item, limit: number): Item {
  switch (item.kind) {
    case "user":
    case "agent":
    case "thought":
    case "notice":
      return item.text.length > limit ? { ...item, text: cutMiddle(item.text, limit) } : item;
    default:
      return item;
  }
}

/** The session within `limits`: long items cut, and the oldest items dropped with a notice in their place. */
export function boundSession(saved: SavedSession, limits: HistoryLimits = historyLimits): SavedSession {
  if (saved.queued.some((q) => q.length > limits.itemChars)) {
    saved = { ...saved, queued: saved.queued.map((q) => (q.length > limits.itemChars ? cutMiddle(q, limits.itemChars) : q)) };
  }
  const items = saved.items.map((i) => cutItem(i, limits.itemChars));
  const sizes = items.map((i) => JSON.stringify(i).length + 1);
  const base = JSON.stringify({ ...saved, items: [] }).length;
  let total = base + sizes.reduce((a, b) => a + b, 0);
  if (total <= limits.sessionChars) return items.every((item, i) => item === saved.items[i]) ? saved : { ...saved, items };
  const notice: Item = { kind: "notice", text: cutNotice, tone: "muted" };
  total += JSON.stringify(notice).length + 1;
  let first = 0;
  while (first < items.length && total > limits.sessionChars) total -= sizes[first++];
  return { ...saved, items: [notice, ...items.slice(first)] };
}

/** The sessions to keep, newest first: at most `limits.sessions`, and the oldest dropped beyond `limits.chars`. */
export function boundHistory<T extends { saved: SavedSession; json: string }>(entries: readonly T[], limits: HistoryLimits = historyLimits): T[] {
  const sorted = [...entries].sort((a, b) => b.saved.startedAt - a.saved.startedAt).slice(0, limits.sessions);
  const kept: T[] = [];
  let total = serialize([]).length;
  for (const entry of sorted) {
    total += entry.json.length + 1;
    if (total > limits.chars) break;
    kept.push(entry);
  }
  return kept;
}

function serialize(entries: readonly { json: string }[]): string {
  return `{"version":${historyVersion},"sessions":[${entries.map((e) => e.json).join(",")}]}`;
}

/** The record of a session as it stands. */
export function savedFrom(session: Session, endedAt: number | null, now: number): SavedSession {
  return {
    id: session.handle,
    engine: { id: session.engine.id, label: session.engine.label },
    cwd: session.cwd,
    agentName: session.agentName,
    status: session.status,
    error: session.error,
    startedAt: session.startedAt,
    endedAt,
    updatedAt: now,
    items: itemsOf(session.items),
    queued: session.queue.prompts.map((p) => p.text),
  };
}

// ---------------------------------------------------------------------------------------
// The store over local storage.

export type HistoryStorage = Pick<Storage, "getItem" | "setItem">;

interface Entry {
  saved: SavedSession;
  json: string;
}

export class HistoryStore {
  private entries = new Map<string, Entry>();
  /** Sessions changed since the last write, as they last stood. */
  private readonly changed = new Map<string, Session>();
  private readonly endedAt = new Map<string, number>();
  private timer: unknown = null;
  private writable = true;
  private loaded = false;
  problem: string | null = null;

  constructor(
    private readonly storage: HistoryStorage | null,
    private readonly clock: Clock = systemClock,
    private readonly limits: HistoryLimits = historyLimits,
    /** The least time between two writes. */
    private readonly writeDelay = 2000,
    /** Where this store reads and writes: one person's history. */
    private readonly key = historyStorageKey,
  ) {}

  /** Reads what earlier runs stored; later calls change nothing. */
  load(): void {
    if (this.loaded) return;
    this.loaded = true;
    let text: string | null = null;
    try {
      text = this.storage?.getItem(this.key) ?? null;
    } catch {
      this.problem = unreadableHistory;
    }
    const read = parseHistory(text);
    this.problem = read.problem ?? this.problem;
    this.writable = read.writable;
    if (read.problem === unreadableHistory && text !== null && text.length <= this.limits.chars) {
      // The next write replaces it; a copy aside lets someone still look at what it was.
      try {
        this.storage?.setItem(unreadableKeyOf(this.key), text);
      } catch {
        // Without room for the copy, the list still starts again.
      }
    }
    for (const saved of read.sessions) this.entries.set(saved.id, { saved, json: JSON.stringify(saved) });
  }

  /** The kept sessions, newest first, including what is not written yet. */
  sessions(): SavedSession[] {
    this.load();
    this.apply();
    return [...this.entries.values()].map((e) => e.saved).sort((a, b) => b.startedAt - a.startedAt);
  }

  /** Notes a session's new state; it is written within `writeDelay`. */
  track(session: Session): void {
    this.load();
    this.changed.set(session.handle, session);
    if (finished(session.status) && !this.endedAt.has(session.handle)) {
      // An end is rare and the last word of a session: kept at once.
      this.endedAt.set(session.handle, this.clock.now());
      this.flush();
      return;
    }
    if (this.timer === null) {
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        this.flush();
      }, this.writeDelay);
    }
  }

  /** Forgets a session, in storage too. */
  delete(id: string): void {
    this.load();
    this.apply();
    if (!this.entries.delete(id)) return;
    this.write();
  }

  /** Writes now what is waiting (at the page's end, say). */
  flush(): void {
    if (this.timer !== null) {
      this.clock.clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.changed.size === 0) return;
    this.apply();
    this.write();
  }

  private apply(): void {
    if (this.changed.size === 0) return;
    const now = this.clock.now();
    for (const [handle, session] of this.changed) {
      const saved = boundSession(savedFrom(session, this.endedAt.get(handle) ?? null, now), this.limits);
      this.entries.set(handle, { saved, json: JSON.stringify(saved) });
    }
    this.changed.clear();
    this.entries = new Map(boundHistory([...this.entries.values()], this.limits).map((e) => [e.saved.id, e]));
  }

  private write(): void {
    if (!this.writable || !this.storage) return;
    let kept = [...this.entries.values()].sort((a, b) => b.saved.startedAt - a.saved.startedAt);
    // The storage may be fuller than the history's own bound (other features use it too):
    // the oldest sessions give way until the value fits.
    for (;;) {
      try {
        this.storage.setItem(this.key, serialize(kept));
        if (this.problem === historyFull) this.problem = null;
        break;
      } catch {
        if (kept.length <= 1) {
          this.problem = historyFull;
          return;
        }
        kept = kept.slice(0, Math.ceil(kept.length / 2));
      }
    }
    this.entries = new Map(kept.map((e) => [e.saved.id, e]));
  }
}

// ---------------------------------------------------------------------------------------
// Finding a session, and a transcript as Markdown.

function itemText(item: Item): string {
  switch (item.kind) {
    case "user":
    case "agent":
    case "thought":
    case "notice":
      return item.text;
    case "tool":
      return [item.title, item.detail, ...item.locations].join("\n");
    case "plan":
      return item.entries.map((e) => e.content).join("\n");
    case "permission":
      return item.title;
  }
}

interface SearchText {
  original: string;
  lower: string;
}

// Built once per kept session: a search runs on every key stroke, over every session.
const searchText = new WeakMap<SavedSession, SearchText>();

function textOf(saved: SavedSession): SearchText {
  let text = searchText.get(saved);
  if (text === undefined) {
    const original = [saved.engine.label, saved.agentName ?? "", saved.cwd, saved.error ?? "", ...saved.items.map(itemText), ...saved.queued].join("\n");
    text = { original, lower: original.toLowerCase() };
    searchText.set(saved, text);
  }
  return text;
}

export interface Found {
  session: SavedSession;
  /** Where the first word was found, in a line of context; null for an empty search. */
  excerpt: string | null;
}

const excerptReach = 60;

/** The sessions that hold every word of `query` (ignoring case), in their order. */
export function searchSessions(sessions: readonly SavedSession[], query: string): Found[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return sessions.map((session) => ({ session, excerpt: null }));
  const found: Found[] = [];
  for (const session of sessions) {
    const text = textOf(session);
    if (!words.every((w) => text.lower.includes(w))) continue;
    found.push({ session, excerpt: excerpt(text, words[0]) });
  }
  return found;
}

function excerpt({ original, lower }: SearchText, word: string): string {
  // Lower-casing can change a text's length (a few letters do): positions in the
  // lower-cased text then say nothing about the original, so the context is taken
  // from the lower-cased text itself.
  const source = lower.length === original.length ? original : lower;
  const at = lower.indexOf(word);
  if (at < 0) return "";
  const start = Math.max(0, at - excerptReach);
  const end = Math.min(source.length, at + word.length + excerptReach);
  return (start > 0 ? "…" : "") + source.slice(start, end).replace(/\s+/g, " ").trim() + (end < source.length ? "…" : "");
}

/** The last prompt the person sent in a session, or "". */
export function lastPrompt(saved: SavedSession): string {
  for (let i = saved.items.length - 1; i >= 0; i--) {
    const item = saved.items[i];
    if (item.kind === "user") return item.text;
  }
  return "";
}

const folderName = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;

/** A fence that no run of backticks inside `text` closes. */
function fenced(text: string, info = ""): string {
  const longest = Math.max(0, ...(text.match(/`+/g) ?? []).map((run) => run.length));
  const fence = "`".repeat(Math.max(3, longest + 1));
  return `${fence}${info}\n${text}\n${fence}`;
}

const quote = (text: string) =>
  text
    .split("\n")
    .map((line) => (line === "" ? ">" : `> ${line}`))
    .join("\n");

const statusWords: Record<SavedStatus, string> = {
  starting: "Starting",
  ready: "Running",
  working: "Running",
  failed: "Failed",
  ended: "Ended",
  interrupted: "Interrupted",
};

/** Says on a restored session that it was cut off by the program's end. */
export const interruptedText = "Interrupted: Tessavel Quorvan closed while this session was still open, so it may have stopped in the middle of a turn.";
/** Heads the prompts a restored session still had waiting. */
export const queuedText = "Not sent: these prompts were waiting for the agent when the session ended.";

/** The transcript as a Markdown document; `formatTime` writes a time for people. */
export function transcriptMarkdown(saved: SavedSession, formatTime: (ms: number) => string): string {
  const agent = saved.agentName ?? saved.engine.label;
  const out: string[] = [
    `# ${saved.engine.label} · ${folderName(saved.cwd)}`,
    [
      `- Folder: \`${saved.cwd}\``,
      `- Agent: ${agent}`,
      `- Started: ${formatTime(saved.startedAt)}`,
      saved.endedAt !== null ? `- Ended: ${formatTime(saved.endedAt)}` : null,
      `- Status: ${statusWords[saved.status]}`,
      saved.error ? `- Error: ${saved.error}` : null,
    ]
      .filter((line) => line !== null)
      .join("\n"),
  ];
  let speaker = null as "you" | "agent" | null;
  for (const item of saved.items) {
    const next: "you" | "agent" | null = item.kind === "user" ? "you" : item.kind === "notice" ? speaker : "agent";
    if (next !== speaker && next !== null) out.push(next === "you" ? "## You" : `## ${agent}`);
    speaker = next;
    switch (item.kind) {
      case "user":
      case "agent":
        out.push(item.text);
        break;
      case "thought":
        out.push(quote(`**Thought**\n\n${item.text}`));
        break;
      case "tool": {
        const lines = [`**Tool: ${item.title}** (${item.toolKind}, ${item.status.replace(/_/g, " ")})`];
        if (item.detail) lines.push(fenced(item.detail, "text"));
        for (const path of item.locations) lines.push(`- \`${path}\``);
        out.push(lines.join("\n\n"));
        break;
      }
      case "plan":
        out.push(["**Plan**", ...item.entries.map((e) => `- [${e.status === "completed" ? "x" : " "}] ${e.content}`)].join("\n"));
        break;
      case "permission":
        out.push(`**The agent asked:** ${item.title} — ${item.decided === null ? "not answered" : `answered: ${item.decided}`}`);
        break;
      case "notice":
        out.push(`*${item.text}*`);
        break;
    }
  }
  if (saved.queued.length > 0) out.push("## Not sent", ...saved.queued.map((text) => quote(text)));
  return out.join("\n\n") + "\n";
}

/** A file name for the exported transcript: agent, folder and start time, in plain characters. */
export function exportFileName(saved: SavedSession): string {
  const d = new Date(saved.startedAt);
  const two = (n: number) => String(n).padStart(2, "0");
  const when = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}`;
  const plain = (s: string) => s.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "");
  return [plain(saved.engine.label), plain(folderName(saved.cwd)), when].filter((s) => s !== "").join("-") + ".md";
}
