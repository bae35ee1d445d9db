import { finalizeEvent, generateSecretKey } from "nostr-tools/pure";
import { describe, expect, test } from "vitest";
import { checkEvent, type NostrEvent } from "./state";
import { batchVerifier, type CheckEvent, inlineVerifier, VerifiedEvents } from "./verify";
import { wasmCheck } from "./wasm_check";
import { workerChecks } from "./worker_verifier";

const key = generateSecretKey();
const message = (content: string, created_at = 1_800_000_000) =>
  finalizeEvent({ kind: 9, content, tags: [["h", "c0ffee00-0000-4000-8000-000000000001"]], created_at }, key) as NostrEvent;
// What a relay sends: plain JSON, without the library's remembered verdict.
const received = (event: NostrEvent): NostrEvent => JSON.parse(JSON.stringify(event));

const valid = received(message("hello"));
const invalid: [string, unknown][] = [
  ["an id that does not match", { ...valid, content: "changed" }],
  ["a signature of something else", { ...valid, sig: received(message("other")).sig }],
  ["a key that did not sign", { ...valid, pubkey: received(finalizeEvent({ kind: 1, content: "", tags: [], created_at: 1 }, generateSecretKey())).pubkey }],
  ["an upper-case id", { ...valid, id: valid.id.toUpperCase() }],
  ["an upper-case signature", { ...valid, sig: valid.sig.toUpperCase() }],
  ["a missing signature", { ...valid, sig: undefined }],
  ["a number in a tag", { ...valid, tags: [["h", 1]] }],
  ["a fractional created_at", { ...valid, created_at: 1.5 }],
  ["not an object", "EVENT"],
];

describe.each([
  ["JavaScript", async (): Promise<CheckEvent> => checkEvent],
  ["WebAssembly", wasmCheck],
])("the %s check", (_name, make) => {
  test("accepts a valid event and refuses every kind of invalid one", async () => {
    const verifier = inlineVerifier(await make());
    expect(verifier.verify(received(message("a valid one")))).toBe(true);
    for (const [name, event] of invalid) expect([name, verifier.verify(event)]).toEqual([name, false]);
  });
});

describe("remembered verdicts", () => {
  function counted() {
    const calls: string[] = [];
    const check: CheckEvent = (event) => {
      calls.push(event.id);
      return checkEvent(event);
    };
    return { calls, check };
  }

  test("an identical event is checked once; any change to it is checked again", () => {
    const { calls, check } = counted();
    const verifier = inlineVerifier(check);
    expect(verifier.verify(received(valid))).toBe(true);
    expect(verifier.verify(received(valid))).toBe(true);
    expect(calls).toHaveLength(1);
    // The same id and signature over other content: the id must be computed again.
    expect(verifier.verify({ ...valid, content: "forged" })).toBe(false);
    expect(verifier.verify({ ...valid, sig: received(message("other")).sig })).toBe(false);
    expect(calls).toHaveLength(3);
  });

  test("invalid events are never remembered as valid, and the memory is bounded", () => {
    const { calls, check } = counted();
    const verified = new VerifiedEvents(2);
    const verifier = inlineVerifier(check, verified);
    const forged = { ...valid, content: "forged" };
    verifier.verify(forged);
    verifier.verify(forged);
    expect(calls).toHaveLength(2);
    const events = [1, 2, 3].map((n) => received(message(`m${n}`, n)));
    for (const event of events) verifier.verify(event);
    expect(verified.size).toBe(2);
    expect(verified.has(events[0])).toBe(false);
    expect(verified.has(events[2])).toBe(true);
  });
});

describe("batches", () => {
  test("events of one turn go out together; one already waiting is not sent again; a failed batch is invalid", async () => {
    const batches: NostrEvent[][] = [];
    let fail = false;
    const flushes: (() => void)[] = [];
    const verifier = batchVerifier(
      async (events) => {
        batches.push(events);
        if (fail) throw new Error("worker gone");
        return events.map(checkEvent);
      },
      new VerifiedEvents(),
      { schedule: (flush) => flushes.push(flush), batchSize: 3 },
    );
    const a = received(message("a"));
    const verdicts = [verifier.verify(a), verifier.verify(received(a)), verifier.verify({ ...a, content: "x" })];
    expect(verifier.verify("nonsense")).toBe(false);
    expect(flushes).toHaveLength(1);
    flushes[0]();
    expect(await Promise.all(verdicts)).toEqual([true, true, false]);
    expect(batches).toEqual([[a, { ...a, content: "x" }]]);
    // Remembered now: answered at once.
    expect(verifier.verify(received(a))).toBe(true);

    // A full batch goes out without waiting for the turn to end.
    const full = [1, 2, 3].map((n) => verifier.verify(received(message(`n${n}`))));
    expect(batches).toHaveLength(2);
    expect(await Promise.all(full)).toEqual([true, true, true]);

    fail = true;
    const lost = verifier.verify(received(message("b")));
    flushes[1]();
    expect(await lost).toBe(false);
  });

  test("a worker that fails hands its waiting batches back to be checked here", async () => {
    class BrokenWorker {
      onmessage: ((m: MessageEvent) => void) | null = null;
      onerror: ((e: Event) => void) | null = null;
      terminated = false;
      postMessage() {
        queueMicrotask(() => this.onerror?.(new Event("error")));
      }
      terminate() {
        this.terminated = true;
      }
    }
    const started: BrokenWorker[] = [];
    const check = workerChecks(2, () => {
      const worker = new BrokenWorker();
      started.push(worker);
      return worker as unknown as Worker;
    });
    const a = received(message("a"));
    expect(await check([a, { ...a, content: "x" }])).toEqual([true, false]);
    expect(await check([a])).toEqual([true]);
    expect(await check([a])).toEqual([true]);
    expect(started.every((w) => w.terminated)).toBe(true);
  });
});
