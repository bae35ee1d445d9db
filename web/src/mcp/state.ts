// What the tool service decides without calling anything: who a calling tool is, how its
// arguments are read, how cloud data becomes the answers AI tools read, and the sentences
// they get. The client (client.ts) does the calling.
import type {
  App,
  BoardSession,
  Conversation,
  Decision,
  Organization,
  Site,
  Ticket,
  WorkflowRun,
} from "../cloud/api";
import { idPattern, targetLink } from "../navigation";

export { displayName } from "./grants";

// ---------------------------------------------------------------------------------------
// Tool identity

// A path component such as "1.2.3", "v20.11.0" or "2.1.0-beta": updating a tool moves it
// to a new versioned folder, and that must not make it a new tool that asks again.
const versionComponent = /^v?\d+(?:\.\d+)+(?:[-+._].*)?$/i;

/** The program a grant is bound to, or null when the platform did not say. */
export function programIdentity(program: string | null | undefined): string | null {
  const text = (program ?? "").trim();
  if (text === "") return null;
  const parts = text.split(/([\\/])/);
  // Even indexes are components, odd ones the separators between them.
  for (let i = 0; i < parts.length; i += 2) {
    if (parts[i].toLowerCase().endsWith(".app")) return parts.slice(0, i + 1).join("");
  }
  return parts.map((part, i) => (i % 2 === 0 && versionComponent.test(part) ? "*" : part)).join("");
}

export function grantKey(clientName: string, program: string | null | undefined): string {
  return clientName.trim().toLowerCase() + "|" + (programIdentity(program) ?? "");
}

// ---------------------------------------------------------------------------------------
// The names of the tools

export const computerTools = [
  "computer_screenshot",
  "computer_click",
  "computer_type",
  "computer_key",
  "computer_scroll",
] as const;

export const isComputerTool = (tool: string): boolean => tool.startsWith("computer_");

// ---------------------------------------------------------------------------------------
// Sentences the AI tool reads

export const texts = {
  signedOut: "Tessavel Quorvan is signed out. Open it, sign in, and try again.",
  signInForComputer: "Sign in to Tessavel Quorvan to use this computer.",
  computerOff: "Computer use is off. Turn it on in Settings → Computer use.",
  toolNotAllowed: "This tool isn't allowed to use Tessavel. Allow it in Settings → AI tools.",
  computerNotAllowed: "This tool isn't allowed to use this computer. Turn it on for the tool in Settings → Computer use.",
  computerUnavailable: "Computer use on this computer is not available yet.",
  actionUnavailable: "That action isn't available.",
  accountChanged: "The account in Tessavel Quorvan changed. Try again.",
  noOrganization: "Tessavel Quorvan couldn’t read your organizations. Open it, check that it is signed in, and try again.",
  whoamiNote: "Every call acts in this organization, as this person, through the Tessavel Quorvan app.",
  notWaiting: "Not waiting any more: it was answered or withdrawn, or it isn’t in this organization.",
  badStatus: "status must be all, running, success or failed.",
  appsUnreadable: "Couldn’t read the organization’s apps.",
  queryRequired: "query is required.",
  badTarget:
    "kind must be decision, session, chat, app or section, with a plain id (for a section: overview, decisions, activity, workflows, agents, coding, apps, runners, connections, organization or chat).",
  decisionNotWaiting:
    "That decision isn’t waiting (it was answered or withdrawn, or it isn’t in this organization). Use list_waiting_decisions.",
  approvalNote:
    "The person answers in Tessavel Quorvan; no tool can approve or deny. Call get_decision later to see whether it is still waiting.",
  staleGrant: (display: string, org: string | null, account: string | null) =>
    `${display} was allowed for ${org || "an organization"}, which ${account || "this account"} can’t use any more. Revoke it in Tessavel Quorvan (Settings → AI tools); the next call asks again.`,
  staleIdentity: (display: string, org: string | null) =>
    `${display} was allowed for ${org || "an organization"}, which this account can’t use now. Revoke it in Settings → AI tools; the next call asks again.`,
  denied: (email: string | null, display: string) =>
    `${email || "The person"} didn’t allow ${display} to use Tessavel. They can allow it the next time it asks.`,
  consentTitle: (display: string) => `${display} wants to use Tessavel`,
  consentBody: (email: string | null, org: string | null) =>
    `As ${email || "you"} in ${org || "your organization"}. Allow or deny it in Tessavel Quorvan.`,
  cannotAct: (org: string | null, message: string) => `Couldn’t act in ${org || "the allowed organization"}: ${message}`,
  toolFailed: (message: string) => `Tessavel couldn’t do that: ${message}`,
  serviceFailed: (message: string) => `Tessavel Quorvan failed: ${message}`,
  unknownTool: (name: string) => `Unknown tool ${name}.`,
  idRequired: (name: string) => `${name} is required (an id from another tool).`,
  otherOrganization: (org: string | null, link: string) =>
    `Tessavel Quorvan is working in another organization right now; this tool acts in ${org || "the organization it was allowed for"}. Ask the person to switch the app to it, or open the link ${link} after switching.`,
  askTitle: (display: string) => `${display} asks you to decide`,
  askToast: (display: string, headline: string) => `${display} asked you to decide: ${shorten(headline, 80)}`,
};

/** A failure whose message goes to the AI tool unchanged. */
export class ToolFailure extends Error {}

// ---------------------------------------------------------------------------------------
// Argument rules

/** A finite number rounded down, else the default; always within 1..maximum. */
export function count(value: unknown, fallback: number, maximum: number): number {
  const n = typeof value === "number" && Number.isFinite(value) ? Math.floor(value) : fallback;
  return Math.min(Math.max(n, 1), maximum);
}

/** The trimmed id, or the failure naming the argument. */
export function id(value: unknown, name: string): string {
  const text = typeof value === "string" ? value.trim() : "";
  if (!idPattern.test(text)) throw new ToolFailure(texts.idRequired(name));
  return text;
}

/** Cut to n characters (not UTF-16 units) with "…" appended when longer. */
export function shorten(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n).join("") + "…" : text;
}

/** Ids of organizations and decisions are compared without dashes and case. */
export const sameId = (a: string | null | undefined, b: string | null | undefined): boolean =>
  a != null && b != null && a.replace(/-/g, "").toLowerCase() === b.replace(/-/g, "").toLowerCase();

// ---------------------------------------------------------------------------------------
// Search

/** Lower case without accents, so that "Überprüfung" is found by "uberprufung". */
export function fold(text: string): string {
  return text.normalize("NFD").replace(/\p{M}+/gu, "").toLowerCase();
}

const titleWordSplit = /[\s/·:._-]+/u;
const extraWordSplit = /[\s/·:._@-]+/u;

function inOrder(needle: string, haystack: string): boolean {
  let at = 0;
  for (const ch of needle) {
    const found = haystack.indexOf(ch, at);
    if (found < 0) return false;
    at = found + ch.length;
  }
  return true;
}

/** How well a candidate matches; 0 is no match. */
export function score(query: string, title: string, subtitle = "", keywords: string[] = []): number {
  const q = fold(query.trim());
  if (q === "") return 1;
  const t = fold(title);
  const length = Math.min(Array.from(t).length, 200);
  if (t === q) return 1000;
  if (t.startsWith(q)) return 800 - length;
  if (t.split(titleWordSplit).some((word) => word.startsWith(q))) return 600 - length;
  if (t.includes(q)) return 400 - length;
  const extra = fold([subtitle, ...keywords].join(" "));
  if (extra.split(extraWordSplit).some((word) => word !== "" && word.startsWith(q))) return 300;
  if (extra.includes(q)) return 200;
  const words = q.split(/\s+/).filter(Boolean);
  if (words.length > 1 && words.every((word) => t.includes(word) || extra.includes(word))) return 150;
  if (Array.from(q).length >= 2 && inOrder(q, t)) return 50 - Math.min(length, 49);
  return 0;
}

export interface SearchCandidate {
  kind: "decision" | "session" | "chat" | "app" | "ticket";
  id: string;
  title: string;
  subtitle: string;
  keywords: string[];
}

export interface SearchResult {
  kind: string;
  id: string;
  title: string;
  subtitle: string;
}

const codePrefix = /^code ·\s*/i;
export const isCodingConversation = (c: Pick<Conversation, "title" | "mode">): boolean =>
  codePrefix.test(c.title ?? "") || c.mode === "coding";

export function searchCandidates(sources: {
  decisions: Decision[];
  sessions: BoardSession[];
  conversations: Conversation[];
  apps: AppEntry[];
}): SearchCandidate[] {
  return [
    ...sources.decisions.map((d) => ({
      kind: "decision" as const,
      id: d.id,
      title: d.title ?? "",
      subtitle: d.from ?? "",
      keywords: [d.id],
    })),
    ...sources.sessions.map((s) => ({
      kind: "session" as const,
      id: s.id,
      title: s.task || "Session",
      subtitle: [s.agent, s.status].filter(Boolean).join(" · "),
      keywords: [],
    })),
    ...sources.conversations.map((c) => ({
      kind: "chat" as const,
      id: c.id,
      title: (c.title ?? "").replace(codePrefix, "").trim() || "Chat",
      subtitle: isCodingConversation(c) ? "Coding session" : "Chat",
      keywords: [c.preview ?? ""],
    })),
    ...sources.apps.map((a) => ({
      kind: "app" as const,
      id: a.id,
      title: a.name,
      subtitle: a.kind,
      keywords: [a.app_id ?? "", a.site_id ?? "", a.url ?? ""],
    })),
  ];
}

export function searchResults(query: string, candidates: SearchCandidate[], tickets: Ticket[], limit: unknown): SearchResult[] {
  const scored = candidates
    .map((candidate, order) => ({ candidate, order, score: score(query, candidate.title, candidate.subtitle, candidate.keywords) }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || a.order - b.order)
    .map(({ candidate }) => candidate);
  const ticketResults = tickets.map((t) => ({
    kind: "ticket" as const,
    id: t.id,
    title: t.title ?? "",
    subtitle: [t.status, t.priority, t.repository].filter(Boolean).join(" · "),
  }));
  return [...scored, ...ticketResults]
    .slice(0, count(limit, 10, 30))
    .map((r) => ({ kind: r.kind, id: r.id, title: shorten(r.title, 160), subtitle: r.subtitle }));
}

// ---------------------------------------------------------------------------------------
// Cleaning a run's output

const secretMember = /token|secret|passw|api[_-]?key|private[_-]?key|credential|authorization|cookie|bearer|signature|session[_-]?key/i;

const credentialShapes = [
  /^bearer\s+\S+$/i,
  /^eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*$/,
  /^(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]{8,}$/,
  /^whsec_[A-Za-z0-9_]{8,}$/,
  /^sk-[A-Za-z0-9_-]{20,}$/,
  /^(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}|glpat-[A-Za-z0-9_-]{20,})$/,
  /^xox[abposr]-[A-Za-z0-9-]{10,}$/,
  /^(?:AKIA|ASIA)[A-Z0-9]{16}$/,
  /^-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/,
];

export const redactedText = "[redacted]";

export const looksLikeCredential = (text: string): boolean => {
  const trimmed = text.trim();
  return credentialShapes.some((shape) => shape.test(trimmed));
};

/**
 * Leaves out secrets: everything under a member whose name says it holds one (every
 * scalar inside, not only strings, since a numeric PIN is as secret as a text one), and
 * any text shaped like a credential wherever it is.
 */
export function redact(value: unknown, underSecret = false): unknown {
  if (Array.isArray(value)) return value.map((item) => redact(item, underSecret));
  if (value !== null && typeof value === "object") {
    // Built as entries: a member named "__proto__" assigned to a plain object would become
    // its prototype and vanish from the answer.
    return Object.fromEntries(Object.entries(value).map(([name, member]) => [name, redact(member, underSecret || secretMember.test(name))]));
  }
  if (value === null || value === undefined) return value;
  if (underSecret) return redactedText;
  if (typeof value === "string" && looksLikeCredential(value)) return redactedText;
  return value;
}

export const maxStringChars = 500;
export const maxArrayItems = 25;
export const maxDepth = 5;

/** Shortens long texts and arrays and cuts deep nesting, so an answer stays readable. */
export function trim(value: unknown, depth = 0): unknown {
  if (typeof value === "string") {
    const chars = Array.from(value);
    if (chars.length <= maxStringChars) return value;
    return chars.slice(0, maxStringChars).join("") + `… (${chars.length - maxStringChars} more characters)`;
  }
  if (Array.isArray(value)) {
    if (depth >= maxDepth) return `[${value.length} items]`;
    const kept = value.slice(0, maxArrayItems).map((item) => trim(item, depth + 1));
    if (value.length > maxArrayItems) kept.push(`… ${value.length - maxArrayItems} more`);
    return kept;
  }
  if (value !== null && typeof value === "object") {
    if (depth >= maxDepth) return "{…}";
    return Object.fromEntries(Object.entries(value).map(([name, member]) => [name, trim(member, depth + 1)]));
  }
  return value;
}

export const cleanOutput = (value: unknown): unknown => trim(redact(value));

// ---------------------------------------------------------------------------------------
// Result shapes

export function decisionSummary(d: Decision) {
  return {
    id: d.id,
    kind: d.kind,
    severity: d.severity,
    headline: d.title,
    from: d.from,
    waiting_since: d.waiting_since ?? null,
    addressed_to_you: Boolean(d.addressed_to_you),
    choices: (d.choices ?? []).map((c) => c.label || c.name),
  };
}

const isWebAddress = (url: unknown) => typeof url === "string" && /^https?:\/\//i.test(url);

export function decisionDetail(d: Decision) {
  return {
    ...decisionSummary(d),
    detail: shorten(d.detail ?? "", 2000),
    recommended_action: d.recommended_action ?? null,
    facts: (d.facts ?? []).slice(0, 30).map((f) => ({ label: shorten(f.label ?? "", 300), value: shorten(f.value ?? "", 300) })),
    links: (d.links ?? []).slice(0, 20).filter((l) => isWebAddress(l.url)).map((l) => ({ label: l.label, url: l.url })),
    what_each_choice_does: (d.choices ?? []).map((c) => ({ choice: c.label || c.name, effect: c.effect ?? "" })),
    session_id: d.session_id ?? null,
    open_in_app: targetLink({ kind: "decision", id: d.id }),
  };
}

export const findDecision = (decisions: Decision[], decisionId: string): Decision | null =>
  decisions.find((d) => sameId(d.id, decisionId)) ?? null;

export function waitingDecisions(decisions: Decision[], includeOthers: boolean, limit: unknown) {
  const kept = includeOthers ? decisions : decisions.filter((d) => d.addressed_to_you);
  return { total: kept.length, decisions: kept.slice(0, count(limit, 20, 50)).map(decisionSummary) };
}

export const runStatuses = ["all", "running", "success", "failed"] as const;
export type RunStatusFilter = (typeof runStatuses)[number];

export interface RunQuery {
  organization_uuid: string;
  since: string;
  limit: number;
  offset: 0;
  workflow_type_prefixes?: string[];
  is_terminal?: boolean;
  terminal_status?: "success" | "failed";
}

/** The parameters of `audit.workflow-run.query` for the tool's arguments. */
export function runQuery(args: Record<string, unknown>, organization: string, now: Date): RunQuery {
  const status = args.status ?? "all";
  if (typeof status !== "string" || !(runStatuses as readonly string[]).includes(status)) throw new ToolFailure(texts.badStatus);
  const hours = count(args.since_hours, 24, 168);
  const query: RunQuery = {
    organization_uuid: organization,
    since: new Date(now.getTime() - hours * 3600_000).toISOString(),
    limit: count(args.limit, 20, 50),
    offset: 0,
  };
  const prefix = typeof args.workflow_type_prefix === "string" ? args.workflow_type_prefix.trim() : "";
  if (prefix !== "") query.workflow_type_prefixes = [prefix];
  if (status === "running") query.is_terminal = false;
  if (status === "success" || status === "failed") query.terminal_status = status;
  return query;
}

const time = (iso: string | null | undefined) => {
  const t = Date.parse(iso ?? "");
  return Number.isNaN(t) ? -Infinity : t;
};

export function runList(runs: WorkflowRun[]) {
  return [...runs]
    .sort((a, b) => time(b.started_at) - time(a.started_at))
    .map((r) => ({
      id: r.id,
      workflow_type: r.workflow_type,
      state: r.status,
      finished: r.finished,
      result: r.result ?? null,
      started_at: r.started_at,
      triggered_by: r.triggered_by,
    }));
}

const runningStatus = /running|active|working|starting/i;

export function codingSessions(conversations: Conversation[], sessions: BoardSession[], limit: unknown) {
  const n = count(limit, 20, 50);
  return {
    coding_sessions: conversations
      .filter(isCodingConversation)
      .slice(0, n)
      .map((c) => ({
        id: c.id,
        title: (c.title ?? "").replace(codePrefix, "").trim() || "Coding session",
        updated_at: c.updated_at,
        messages: c.messages,
        preview: shorten(c.preview ?? "", 160),
      })),
    agent_sessions_running: sessions
      .filter((s) => runningStatus.test(s.status ?? ""))
      .slice(0, n)
      .map((s) => ({ id: s.id, task: shorten(s.task ?? "", 160), agent: s.agent, status: s.status, started_at: s.started_at })),
  };
}

export interface AppEntry {
  id: string;
  name: string;
  kind: string;
  url: string | null;
  app_id: string | null;
  site_id: string | null;
}

/** One entry per app, then one per hosted site that belongs to none of the listed apps. */
export function appEntries(apps: App[], sites: Site[]): AppEntry[] {
  const appIds = new Set(apps.map((a) => a.id));
  return [
    ...apps.map((a) => ({
      id: a.id,
      name: a.name,
      kind: a.kind,
      url: a.url ?? sites.find((s) => s.app_id === a.id)?.url ?? null,
      app_id: a.id,
      site_id: sites.find((s) => s.app_id === a.id)?.id ?? null,
    })),
    ...sites
      .filter((s) => !s.app_id || !appIds.has(s.app_id))
      .map((s) => ({ id: "site:" + s.id, name: s.name, kind: "site", url: s.url, app_id: s.app_id ?? null, site_id: s.id })),
  ];
}

/** Control characters collapse to one blank; at most 280 characters. */
export function cleanMessage(message: unknown): string {
  if (typeof message !== "string") return "";
  return Array.from(message.replace(/[\p{Cc}]+/gu, " ").trim()).slice(0, 280).join("");
}

export function approvalBody(headline: string, message: string, otherOrganization: string | null | false): string {
  let body = headline;
  if (message) body += `\n“${message}”`;
  if (otherOrganization !== false) body += `\n(in ${otherOrganization || "another organization"})`;
  return body;
}

/** The organization a grant acts in, by its name as the person's list knows it. */
export const organizationName = (orgs: Organization[], uuid: string, fallback: string | null): string | null =>
  orgs.find((o) => sameId(o.uuid, uuid))?.name ?? fallback;

// ---------------------------------------------------------------------------------------
// Computer tools: the refusals the web UI gives before the host's gate is asked

export interface ComputerCheck {
  signedIn: boolean;
  enabled: boolean;
  granted: boolean;
  toolAllowed: boolean;
  /** The host's platform as `computer_use_permissions` names it. */
  platform: string;
}

export function computerRefusal(tool: string, check: ComputerCheck): string | null {
  if (!check.signedIn) return texts.signInForComputer;
  if (!check.enabled) return texts.computerOff;
  if (!check.granted) return texts.toolNotAllowed;
  if (!check.toolAllowed) return texts.computerNotAllowed;
  if (check.platform !== "macos") return texts.computerUnavailable;
  if (!(computerTools as readonly string[]).includes(tool)) return texts.actionUnavailable;
  return null;
}
