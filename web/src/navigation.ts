// Opening a target in the window: a section and, within it, one item, written into the
// address so that the frame (which follows the address) and the section's screen agree.
import { useEffect, useState } from "preact/hooks";
import type { NavTarget } from "./mcp/state";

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
