// The record of what AI tools did through this program, kept in local storage so that it
// survives a restart, and the switch that pauses every AI tool at once. The pure
// functions build, bound and read the entries; `Ledger` keeps them.
import { browserStorage, parseStored, type KeyValueStorage } from "../storage";
import { cleanOutput, shorten } from "./state";
import { Listeners } from "../store";

/** How a call ended: refused before anything was done for it, failed while acting, or done. */
export type Outcome = "done" | "failed" | "refused";
export const outcomes: readonly Outcome[] = ["done", "failed", "refused"];

/** The grant that let a call through, as it was at the time. */
export interface LedgerGrant {
  key: string;
  userUuid: string;
  orgUuid: string;
  orgName: string | null;
  grantedAt: string;
}

export interface LedgerEntry {
  /** Unique within the ledger; also orders entries made in the same millisecond. */
  id: string;
  /** ISO time the call arrived. */
  at: string;
  durationMs: number;
  /** The MCP tool that was called. */
  tool: string;
  /** The calling AI tool: its grant key, name as it introduced itself, and the name people know. */
  key: string;
  client: string;
  display: string;
  /** The calling program's path, when the platform could tell (absent in older entries). */
  program?: string | null;
  /** The call's arguments with secrets left out and long parts cut, as a run's output is. */
  arguments: unknown;
  /** The person signed in when the call was served, if any. */
  userUuid: string | null;
  /** The organization the call acted in or was asked for. */
  orgUuid: string | null;
  orgName: string | null;
  grant: LedgerGrant | null;
  outcome: Outcome;
  /** What the AI tool was told when it was refused or failed. */
  text: string | null;
}

/**
 * Each person's calls are kept under a key of their own, and those made while nobody was
 * signed in under another, so that nobody who signs in on this computer account sees what
 * was done as someone else. The one shared ledger of earlier versions stays where it was;
 * a person's entries in it are carried over the first time their own ledger is read.
 */
export const ledgerStorageKey = "aitools.ledger";
export const ledgerKeyOf = (userUuid: string | null): string =>
  userUuid === null ? "aitools.ledger.signed-out" : `aitools.ledger.person.${userUuid}`;
export const pauseStorageKey = "aitools.paused";
export const ledgerVersion = 1;
/** Days of ordinary use, in a few hundred kilobytes of storage at most. */
export const maxEntries = 300;
/** Arguments longer than this once cleaned are kept as a note of their size. */
export const maxArgumentChars = 4000;
export const maxTextChars = 1000;

export const pausedText =
  "Tessavel Quorvan has paused all AI tools, so this call was refused. The person can switch them back on in Tessavel Quorvan (Settings → AI tools).";

/** The arguments as the ledger and the consent dialog show them. */
export function shownArguments(args: unknown): unknown {
  const cleaned = cleanOutput(args ?? {});
  const text = JSON.stringify(cleaned) ?? "";
  if (text.length <= maxArgumentChars) return cleaned;
  return `… (${text.length} characters of arguments, too long to keep)`;
}

/** Arguments as a person reads them: indented JSON, or a word when there are none. */
export function argumentsText(value: unknown): string {
  if (value === null || value === undefined) return "none";
  if (typeof value === "string") return value;
  if (typeof value === "object" && Object.keys(value).length === 0) return "none";
  return JSON.stringify(value, null, 2) ?? "none";
}

export interface CallRecord {
  id: string;
  startedAt: number;
  endedAt: number;
  tool: string;
  key: string;
  client: string;
  display: string;
  program?: string | null;
  arguments: unknown;
  userUuid: string | null;
  orgUuid: string | null;
  orgName: string | null;
  grant: LedgerGrant | null;
  /** Whether the call was turned away before acting. */
  refused: boolean;
  answer: { text: string; isError: boolean };
}

export function ledgerEntry(call: CallRecord): LedgerEntry {
  const outcome: Outcome = call.refused ? "refused" : call.answer.isError ? "failed" : "done";
  return {
    id: call.id,
    at: new Date(call.startedAt).toISOString(),
    durationMs: Math.max(0, call.endedAt - call.startedAt),
    tool: call.tool,
    key: call.key,
    client: call.client,
    display: call.display,
    program: call.program ?? null,
    arguments: shownArguments(call.arguments),
    userUuid: call.userUuid,
    orgUuid: call.grant?.orgUuid ?? call.orgUuid,
    orgName: call.grant ? call.grant.orgName : call.orgName,
    grant: call.grant,
    outcome,
    text: outcome === "done" ? null : shorten(call.answer.text, maxTextChars),
  };
}

/** The entries with the new one first, the oldest dropped beyond `limit`. */
export function addEntry(entries: LedgerEntry[], entry: LedgerEntry, limit = maxEntries): LedgerEntry[] {
  return [entry, ...entries].slice(0, Math.max(0, limit));
}

const isString = (v: unknown): v is string => typeof v === "string";
const isStringOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";

function isGrant(g: unknown): g is LedgerGrant {
  if (g === null || typeof g !== "object") return false;
  const v = g as Record<string, unknown>;
  return isString(v.key) && isString(v.userUuid) && isString(v.orgUuid) && isStringOrNull(v.orgName) && isString(v.grantedAt);
}

function isEntry(e: unknown): e is LedgerEntry {
  if (e === null || typeof e !== "object") return false;
  const v = e as Record<string, unknown>;
  return (
    isString(v.id) &&
    isString(v.at) &&
    typeof v.durationMs === "number" &&
    isString(v.tool) &&
    isString(v.key) &&
    isString(v.client) &&
    isString(v.display) &&
    (v.program === undefined || isStringOrNull(v.program)) &&
    isStringOrNull(v.userUuid) &&
    isStringOrNull(v.orgUuid) &&
    isStringOrNull(v.orgName) &&
    (v.grant === null || isGrant(v.grant)) &&
    (outcomes as readonly unknown[]).includes(v.outcome) &&
    isStringOrNull(v.text)
  );
}

/** The stored entries; anything unreadable, of another version or malformed is left out. */
export function parseLedger(text: string | null): LedgerEntry[] {
  const value = parseStored(text);
  if (value === null || typeof value !== "object") return [];
  const stored = value as { version?: unknown; entries?: unknown };
  if (stored.version !== ledgerVersion || !Array.isArray(stored.entries)) return [];
  return stored.entries.filter(isEntry).slice(0, maxEntries);
}

export const serializeLedger = (entries: LedgerEntry[]): string => JSON.stringify({ version: ledgerVersion, entries });

export interface Pause {
  paused: boolean;
  /** ISO time the pause began. */
  since: string | null;
}

export function parsePause(text: string | null): Pause {
  // Unreadable reads as not paused; the switch shows it, so the person sees where they stand.
  const value = parseStored(text) as { version?: unknown; paused?: unknown; since?: unknown } | null | undefined;
  if (value && value.version === ledgerVersion && value.paused === true) {
    return { paused: true, since: isString(value.since) ? value.since : null };
  }
  return { paused: false, since: null };
}

export class Ledger {
  private listeners = new Listeners();
  private counter = 0;
  // The switch must hold even when storage refuses to keep it: then it holds until restart.
  private pauseHeld: Pause | null = null;

  constructor(private readonly storage: KeyValueStorage = browserStorage()) {}

  /** The calls made as this person (null: while nobody was signed in), newest first. */
  entries(userUuid: string | null): LedgerEntry[] {
    try {
      const own = this.storage.getItem(ledgerKeyOf(userUuid));
      if (own !== null || userUuid === null) return parseLedger(own);
      return parseLedger(this.storage.getItem(ledgerStorageKey)).filter((e) => e.userUuid === userUuid);
    } catch {
      return [];
    }
  }

  /** An id no other entry of this ledger has. */
  nextId(now: number): string {
    return `${now.toString(36)}-${(this.counter++).toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  }

  record(entry: LedgerEntry): void {
    let entries = addEntry(this.entries(entry.userUuid), entry);
    // When storage is full, the older half goes before the newest entry is given up.
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        this.storage.setItem(ledgerKeyOf(entry.userUuid), serializeLedger(entries));
        break;
      } catch (error) {
        if (attempt === 2) console.error("could not keep the AI tool activity", error);
        entries = entries.slice(0, Math.max(1, Math.floor(entries.length / 2)));
      }
    }
    this.notify();
  }

  /** Forgets the entries of one person; nobody else's change. */
  clear(userUuid: string | null): void {
    try {
      this.storage.setItem(ledgerKeyOf(userUuid), serializeLedger([]));
    } catch (error) {
      console.error("could not clear the AI tool activity", error);
    }
    this.notify();
  }

  pause(): Pause {
    if (this.pauseHeld) return this.pauseHeld;
    try {
      return parsePause(this.storage.getItem(pauseStorageKey));
    } catch {
      return { paused: false, since: null };
    }
  }

  paused(): boolean {
    return this.pause().paused;
  }

  setPaused(on: boolean, now: Date = new Date()): void {
    if (this.paused() === on) return;
    const pause: Pause = { paused: on, since: on ? now.toISOString() : null };
    try {
      this.storage.setItem(pauseStorageKey, JSON.stringify({ version: ledgerVersion, ...pause }));
      this.pauseHeld = null;
    } catch (error) {
      this.pauseHeld = pause;
      console.error("could not keep the AI tools pause", error);
    }
    this.notify();
  }

  subscribe(listener: () => void): () => void {
    return this.listeners.add(listener);
  }

  private notify(): void {
    this.listeners.notify();
  }
}
