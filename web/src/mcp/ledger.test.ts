import { describe, expect, test, vi } from "vitest";
import { memoryStorage } from "../storage";
import {
  addEntry,
  argumentsText,
  Ledger,
  ledgerEntry,
  ledgerKeyOf,
  ledgerStorageKey,
  maxEntries,
  parseLedger,
  pauseStorageKey,
  serializeLedger,
  type CallRecord,
  type LedgerEntry,
} from "./ledger";

const grant = { key: "claude-code|", userUuid: "u1", orgUuid: "o1", orgName: "Acme", grantedAt: "2026-01-02T03:04:05.000Z" };

const call = (over: Partial<CallRecord> = {}): CallRecord => ({
  id: "e1",
  startedAt: Date.UTC(2026, 0, 15, 9, 0, 0),
  endedAt: Date.UTC(2026, 0, 15, 9, 0, 0) + 42,
  tool: "search",
  key: "claude-code|",
  client: "claude-code",
  display: "Claude Code",
  arguments: { query: "q3" },
  userUuid: "u1",
  orgUuid: null,
  orgName: null,
  grant,
  refused: false,
  answer: { text: "{}", isError: false },
  ...over,
});

const entry = (n: number, over: Partial<LedgerEntry> = {}): LedgerEntry => ({
  ...ledgerEntry(call({ id: `e${n}` })),
  ...over,
});

describe("a call as the ledger keeps it", () => {
  test.each([
    {
      name: "done through a grant: its organization, no text",
      call: call(),
      want: { outcome: "done", text: null, orgUuid: "o1", orgName: "Acme", grant, durationMs: 42, at: "2026-01-15T09:00:00.000Z" },
    },
    {
      name: "refused before any grant: the organization it was asked for and what the tool was told",
      call: call({ grant: null, refused: true, orgUuid: "o2", orgName: "Globex", answer: { text: "ada didn’t allow it", isError: true } }),
      want: { outcome: "refused", text: "ada didn’t allow it", orgUuid: "o2", orgName: "Globex", grant: null },
    },
    {
      name: "failed while acting",
      call: call({ answer: { text: "query is required.", isError: true } }),
      want: { outcome: "failed", text: "query is required." },
    },
    {
      name: "a stale grant that was refused still names the grant, to revoke it",
      call: call({ refused: true, answer: { text: "revoke it", isError: true } }),
      want: { outcome: "refused", grant },
    },
  ])("$name", ({ call, want }) => {
    expect(ledgerEntry(call)).toMatchObject(want);
  });

  test.each([
    {
      name: "secret members and credential-shaped texts, anywhere",
      args: {
        query: "q3",
        apiKey: "plain-looking",
        nested: { client_secret: { value: "x", n: 4 }, list: ["Bearer abc.def", "ok"] },
        note: "ghp_" + "a".repeat(36),
      },
      want: { query: "q3", apiKey: "[redacted]", nested: { client_secret: { value: "[redacted]", n: "[redacted]" }, list: ["[redacted]", "ok"] }, note: "[redacted]" },
    },
    { name: "a long text is cut as a run's output is", args: { message: "m".repeat(700) }, want: { message: "m".repeat(500) + "… (200 more characters)" } },
    { name: "no arguments read as an empty object", args: null, want: {} },
    {
      name: "arguments too large to keep become a note of their size",
      args: Object.fromEntries(Array.from({ length: 100 }, (_, i) => [`field${i}`, "v".repeat(100)])),
      want: expect.stringMatching(/^… \(\d+ characters of arguments, too long to keep\)$/),
    },
  ])("arguments: $name", ({ args, want }) => {
    expect(ledgerEntry(call({ arguments: args })).arguments).toEqual(want);
  });

  test("how arguments read", () => {
    expect(argumentsText({})).toBe("none");
    expect(argumentsText(null)).toBe("none");
    expect(argumentsText({ a: 1 })).toBe('{\n  "a": 1\n}');
    expect(argumentsText("… (5000 characters of arguments, too long to keep)")).toBe("… (5000 characters of arguments, too long to keep)");
  });
});

describe("the bound", () => {
  test("newest first, the oldest dropped beyond the limit", () => {
    let entries: LedgerEntry[] = [];
    for (let n = 1; n <= maxEntries + 5; n++) entries = addEntry(entries, entry(n));
    expect(entries.length).toBe(maxEntries);
    expect(entries[0].id).toBe(`e${maxEntries + 5}`);
    expect(entries.at(-1)!.id).toBe("e6");
  });

  test("the stored ledger stays within the bound across records", () => {
    const ledger = new Ledger(memoryStorage());
    for (let n = 1; n <= maxEntries + 2; n++) ledger.record(entry(n));
    const kept = ledger.entries("u1");
    expect(kept.length).toBe(maxEntries);
    expect([kept[0].id, kept.at(-1)!.id]).toEqual([`e${maxEntries + 2}`, "e3"]);
  });

  test("full storage gives up old entries before the newest", () => {
    const storage = memoryStorage();
    const setItem = storage.setItem;
    storage.setItem = (key, value) => {
      if (value.length > 20_000) throw new DOMException("full", "QuotaExceededError");
      setItem(key, value);
    };
    const ledger = new Ledger(storage);
    for (let n = 1; n <= 100; n++) ledger.record(entry(n));
    const kept = ledger.entries("u1");
    expect(kept[0].id).toBe("e100");
    expect(kept.length).toBeLessThan(100);

    // Storage that keeps nothing loses the record, not the call.
    vi.spyOn(console, "error").mockImplementation(() => {});
    storage.setItem = () => {
      throw new Error("denied");
    };
    expect(() => ledger.record(entry(101))).not.toThrow();
  });
});

describe("reading what was stored", () => {
  test("corrupt or foreign data reads as an empty ledger", () => {
    for (const text of [null, "", "{", "[]", "42", '{"version":2,"entries":[]}', '{"version":1,"entries":{}}', '{"entries":[]}']) {
      expect(parseLedger(text)).toEqual([]);
    }
  });

  test("malformed entries are left out, good ones kept in order", () => {
    const good = [entry(1), entry(2, { grant: null, outcome: "refused", text: "no" })];
    const text = JSON.stringify({
      version: 1,
      entries: [good[0], { ...good[0], outcome: "maybe" }, null, { ...good[0], grant: { key: 1 } }, good[1], { id: "x" }],
    });
    expect(parseLedger(text)).toEqual(good);
    expect(parseLedger(serializeLedger(good))).toEqual(good);
  });

  test("a ledger over a corrupt stored value starts afresh", () => {
    const storage = memoryStorage();
    storage.setItem(ledgerKeyOf("u1"), "{not json");
    const ledger = new Ledger(storage);
    ledger.record(entry(1));
    expect(ledger.entries("u1").map((e) => e.id)).toEqual(["e1"]);
  });
});

describe("one ledger per person", () => {
  const entries = [entry(1), entry(2, { userUuid: null }), entry(3, { userUuid: "u2" }), entry(4)];
  const ids = (ledger: Ledger, person: string | null) => ledger.entries(person).map((e) => e.id);

  test("each person who signs in sees only their own calls; clearing touches nobody else's", () => {
    const ledger = new Ledger(memoryStorage());
    for (const e of [...entries].reverse()) ledger.record(e);
    expect([ids(ledger, "u1"), ids(ledger, "u2"), ids(ledger, null)]).toEqual([["e1", "e4"], ["e3"], ["e2"]]);
    ledger.clear("u1");
    expect([ids(ledger, "u1"), ids(ledger, "u2"), ids(ledger, null)]).toEqual([[], ["e3"], ["e2"]]);
  });

  test("the shared ledger of earlier versions gives each person their own entries, once", () => {
    const storage = memoryStorage();
    storage.setItem(ledgerStorageKey, serializeLedger(entries));
    const ledger = new Ledger(storage);
    expect([ids(ledger, "u1"), ids(ledger, "u2"), ids(ledger, null)]).toEqual([["e1", "e4"], ["e3"], []]);
    ledger.clear("u1");
    ledger.record(entry(5, { userUuid: "u2" }));
    expect([ids(ledger, "u1"), ids(ledger, "u2")]).toEqual([[], ["e5", "e3"]]);
    expect(storage.getItem(ledgerStorageKey)).toBe(serializeLedger(entries));
  });
});

describe("the pause", () => {
  test("outlasts a restart, and unreadable storage reads as not paused", () => {
    const storage = memoryStorage();
    const first = new Ledger(storage);
    first.setPaused(true, new Date("2026-01-15T09:00:00Z"));
    const afterRestart = new Ledger(storage);
    expect(afterRestart.pause()).toEqual({ paused: true, since: "2026-01-15T09:00:00.000Z" });
    afterRestart.setPaused(false);
    expect(new Ledger(storage).paused()).toBe(false);

    for (const text of ["{", "true", '{"version":1,"paused":"yes"}', '{"version":7,"paused":true}']) {
      storage.setItem(pauseStorageKey, text);
      expect(new Ledger(storage).paused()).toBe(false);
    }
  });

  test("holds while the program runs even when storage refuses to keep it", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const storage = memoryStorage();
    storage.setItem = () => {
      throw new Error("denied");
    };
    const ledger = new Ledger(storage);
    ledger.setPaused(true);
    expect(ledger.paused()).toBe(true);
    ledger.setPaused(false);
    expect(ledger.paused()).toBe(false);
  });
});
