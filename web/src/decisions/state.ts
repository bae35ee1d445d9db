// The decision board as the window shows it: what waits for the person first, and what
// the tray lists and counts.
import type { Decision } from "../cloud/api";
import { ownEntry } from "../own";
import type { AttentionState } from "../tray";

const severityRank: Record<string, number> = { high: 0, normal: 1, low: 2 };
const rank = (d: Decision) => ownEntry(severityRank, d.severity) ?? 1;
const since = (d: Decision) => Date.parse(d.waiting_since ?? d.created_at ?? "") || 0;

/** The person's own decisions first, then by severity, then the longest waiting. */
export function boardOrder(decisions: Decision[]): Decision[] {
  return [...decisions].sort(
    (a, b) => Number(b.addressed_to_you) - Number(a.addressed_to_you) || rank(a) - rank(b) || since(a) - since(b),
  );
}

/**
 * The tray's share of the board: the decisions the person can take are the menu's items
 * and its count; urgent items are the organization's high-severity decisions that wait
 * for someone else, which the person should know about but cannot take.
 */
export function attentionOf(decisions: Decision[]): Pick<AttentionState, "decisionsWaiting" | "urgentItems" | "trayItems"> {
  const mine = boardOrder(decisions.filter((d) => d.addressed_to_you));
  return {
    decisionsWaiting: mine.length,
    urgentItems: decisions.filter((d) => !d.addressed_to_you && d.severity === "high").length,
    trayItems: mine.map((d) => ({ id: d.id, label: d.title })),
  };
}

/** The label of a choice, as its button shows it. */
export const choiceLabel = (choice: { name: string; label: string | null }): string => choice.label || choice.name;

export const decidedText = (title: string, choice: string) => `Decided “${title}”: ${choice}.`;

export const kindLabel: Record<Decision["kind"], string> = {
  approval: "Approval",
  founder_decision: "Founder decision",
  failure: "Failure to resolve",
};

/** A decision's kind as a person reads it; a kind this window does not know shows as sent. */
export const kindText = (kind: string): string => ownEntry(kindLabel, kind) ?? kind;
