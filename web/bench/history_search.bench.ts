// @vitest-environment node
// How fast the Coding screen's search over earlier sessions answers: 500 kept sessions
// that together fill the history's whole size bound (about 3,000 characters each: prompts,
// replies, thoughts, tool calls with file paths), searched as a person types.
//   cd web && npm run bench -- bench/history_search.bench.ts
// mean (ms) is the time of one query; the screen searches once per key stroke.
import { bench, describe } from "vitest";
import { historyLimits, searchSessions } from "../src/agents/history";
import type { SavedSession } from "../src/agents/state";
import type { Item } from "../src/agents/state";

const count = 500;
const words = "build test fix error module config parser render layout cache token session window thread socket buffer query index schema migrate deploy release branch commit review".split(" ");

// A fixed generator, so every run searches the same sessions.
let seed = 42;
const next = () => ((seed = (seed * 1_103_515_245 + 12_345) % 2 ** 31), seed);
const pick = <T>(list: readonly T[]) => list[next() % list.length];
const sentence = (n: number) => Array.from({ length: n }, () => pick(words)).join(" ") + ".";

function session(i: number): SavedSession {
  const items: Item[] = [];
  for (let turn = 0; turn < 3; turn++) {
    items.push({ kind: "user", text: `${sentence(12)} Look at src/${pick(words)}/${pick(words)}_${i}.ts` });
    items.push({ kind: "thought", text: sentence(20) });
    items.push({
      kind: "tool",
      id: `t${turn}`,
      title: `Edit ${pick(words)}_${i}.ts`,
      toolKind: "edit",
      status: "completed",
      detail: sentence(15),
      locations: [`/home/ada/project-${i % 40}/src/${pick(words)}_${i}.ts`],
    });
    items.push({ kind: "agent", text: `${sentence(30)}\n\n${sentence(15)}` });
  }
  return {
    id: `s${i}`,
    engine: { id: "cursor", label: "Cursor" },
    cwd: `/home/ada/project-${i % 40}`,
    agentName: "Cursor Agent",
    status: "ended",
    error: null,
    startedAt: 1_700_000_000_000 - i * 60_000,
    endedAt: 1_700_000_000_000 - i * 60_000 + 30_000,
    updatedAt: 1_700_000_000_000 - i * 60_000 + 30_000,
    items,
    queued: [],
  };
}

const sessions = Array.from({ length: count }, (_, i) => session(i));
const size = JSON.stringify(sessions).length;
if (size > historyLimits.chars * 1.1) throw new Error(`the fixture (${size} characters) is larger than a history can be`);

// What a person types: a word most sessions hold, a rare one, two words, a path, nothing found.
const queries = ["session", "project-17/src", "render cache", "parser_321.ts", "nothing-like-this"];

describe(`search over ${count} kept sessions (${Math.round(size / 1000)} thousand characters)`, () => {
  // The first query after the list is read also lowers every transcript's text once.
  bench("first query after reading the history", () => {
    const fresh = sessions.map((s) => ({ ...s }));
    searchSessions(fresh, "render");
  }, { iterations: 20, warmupIterations: 2 });

  for (const query of queries) {
    bench(`query ${JSON.stringify(query)}`, () => {
      searchSessions(sessions, query);
    }, { iterations: 50, warmupIterations: 5 });
  }
});
