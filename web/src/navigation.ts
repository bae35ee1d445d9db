// Opening a target in the window: a section and, within it, one item, written into the
// address so that the frame (which follows the address) and the section's screen agree,
// or into a link of the application's scheme that opens it from outside the window.
import { useEffect, useState } from "preact/hooks";

export type TargetKind = "decision" | "session" | "chat" | "app" | "section";
export interface NavTarget {
  kind: TargetKind;
  id: string;
}

/** An item's id as a link or an AI tool may name it. */
export const idPattern = /^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$/;

const targetKinds: readonly TargetKind[] = ["decision", "session", "chat", "app", "section"];
export const targetSections = [
  "overview",
  "decisions",
  "activity",
  "workflows",
  "agents",
  "coding",
  "apps",
  "runners",
  "connections",
  "organization",
  "chat",
] as const;

/** A valid target (a section's id in lower case), or null. */
export function navTarget(kind: unknown, targetId: unknown): NavTarget | null {
  if (typeof kind !== "string" || typeof targetId !== "string") return null;
  if (!(targetKinds as readonly string[]).includes(kind)) return null;
  if (!idPattern.test(targetId)) return null;
  if (kind === "section") {
    const section = targetId.toLowerCase();
    return (targetSections as readonly string[]).includes(section) ? { kind, id: section } : null;
  }
  return { kind: kind as TargetKind, id: targetId };
}

export const linkScheme = "tessavel-quorvan";

export function targetLink(target: NavTarget): string {
  return `${linkScheme}://open/${target.kind}/${encodeURIComponent(target.id)}`;
}

const deepLinkPattern = /^tessavel-quorvan:\/\/open\/([a-z]+)\/([^/?#]+)\/?(?:[?#].*)?$/is;

/** The target a link of the application's scheme opens, or null when it opens nothing valid. */
export function parseDeepLink(link: string): NavTarget | null {
  const match = deepLinkPattern.exec(link);
  if (!match) return null;
  let decoded: string;
  try {
    decoded = decodeURIComponent(match[2]);
  } catch {
    return null;
  }
  return navTarget(match[1].toLowerCase(), decoded);
}

/** The last link of a batch that opens something valid. */
export function lastValidTarget(links: string[]): NavTarget | null {
  for (let i = links.length - 1; i >= 0; i--) {
    const target = parseDeepLink(links[i]);
    if (target) return target;
  }
  return null;
}

export function pathOf(target: NavTarget): string {
  const item = encodeURIComponent(target.id);
  switch (target.kind) {
    case "decision":
      return "/decisions/" + item;
    case "session":
      return "/activity/" + item;
    case "chat":
      return "/chat/" + item;
    case "app":
      return "/apps/" + item;
    case "section":
      return "/" + item;
  }
}

export function goTo(path: string): void {
  if (location.pathname !== path) history.pushState(null, "", path);
  window.dispatchEvent(new PopStateEvent("popstate"));
}

export const navigateTo = (target: NavTarget): void => goTo(pathOf(target));

/** The item the address names within a section ("/decisions/<id>"), or null. */
export function itemInPath(section: string, path = location.pathname): string | null {
  const [first, second] = path.replace(/^\/+/, "").split("/");
  if (first !== section || !second) return null;
  try {
    return decodeURIComponent(second);
  } catch {
    return null;
  }
}

/** The item the address names, kept current as the address changes. */
export function useItemInPath(section: string): [string | null, (item: string | null) => void] {
  const [item, setItem] = useState(() => itemInPath(section));
  useEffect(() => {
    const onPop = () => setItem(itemInPath(section));
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, [section]);
  const choose = (next: string | null) => {
    history.pushState(null, "", next === null ? `/${section}` : `/${section}/${encodeURIComponent(next)}`);
    setItem(next);
  };
  return [item, choose];
}
