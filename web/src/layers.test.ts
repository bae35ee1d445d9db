/// <reference types="vite/client" />
// The page's structure as its own imports draw it: no module imports, through any chain,
// one that imports it back, and no import runs from a lower layer to a higher one.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob(["./**/*.ts", "./**/*.tsx", "!./**/*.test.ts", "!./**/*.test.tsx", "!./test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

// Lowest first. A folder or top-level module not named here belongs to the features.
const layers: Record<string, number> = {
  // Shared pieces that know no feature.
  "host.ts": 0,
  host: 0,
  "clock.ts": 0,
  "base64.ts": 0,
  "own.ts": 0,
  "sanitize.ts": 0,
  "markdown.ts": 0,
  "storage.ts": 0,
  "store.ts": 0,
  "http_answer.ts": 0,
  "navigation.ts": 0,
  "sections.ts": 0,
  "downloads.ts": 0,
  "deeplinks.ts": 0,
  "tray.ts": 0,
  ui: 0,
  // The person's sign-in and the clients every feature uses.
  auth: 1,
  cloud: 1,
  general: 1,
  "window_session.ts": 1,
  "session.ts": 1,
  // The window that puts the features together.
  "app.tsx": 3,
  "frame.tsx": 3,
  "screens.tsx": 3,
  "desktop.tsx": 3,
  "main.tsx": 3,
};
const featureLayer = 2;

const unitOf = (path: string) => path.slice(2).split("/")[0];
const layerOf = (path: string) => layers[unitOf(path)] ?? featureLayer;

function resolve(from: string, specifier: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  const base = parts.join("/");
  return [base, `${base}.ts`, `${base}.tsx`].find((p) => p in sources) ?? null;
}

const imports = new Map<string, string[]>();
for (const [path, text] of Object.entries(sources)) {
  const found: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\b[^"';]*?["'](\.{1,2}\/[^"']+)["']/gm)) {
    const target = resolve(path, m[1]);
    if (target) found.push(target);
  }
  imports.set(path, found);
}

/** The groups of nodes that reach one another (strongly connected, more than one node or a self-loop). */
function circles(edges: Map<string, Set<string>>): string[][] {
  let next = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) !== index.get(v)) return;
    const group: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    if (group.length > 1 || edges.get(v)?.has(v)) found.push(group.sort());
  };
  for (const v of edges.keys()) if (!index.has(v)) visit(v);
  return found;
}

describe("the page's imports", () => {
  it("reads the sources", () => {
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    expect(imports.get("./app.tsx")).toContain("./frame.tsx");
  });

  it("form no circle between modules", () => {
    const edges = new Map([...imports].map(([from, to]) => [from, new Set(to)]));
    expect(circles(edges)).toEqual([]);
  });

  it("form no circle between folders", () => {
    const edges = new Map<string, Set<string>>();
    for (const [from, to] of imports) {
      const set = edges.get(unitOf(from)) ?? new Set<string>();
      for (const target of to) if (unitOf(target) !== unitOf(from)) set.add(unitOf(target));
      edges.set(unitOf(from), set);
    }
    expect(circles(edges)).toEqual([]);
  });

  it("never run from a lower layer up to a higher one", () => {
    const upward = [...imports].flatMap(([from, to]) =>
      to.filter((target) => layerOf(target) > layerOf(from)).map((target) => `${from} -> ${target}`),
    );
    expect(upward).toEqual([]);
  });
});
