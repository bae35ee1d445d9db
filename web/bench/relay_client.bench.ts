// @vitest-environment node
// Received events per second through the chat relay client: frames parsed, every event's
// id and signature checked, and delivered to its subscription, in the order they came.
// Run from web/:
//   npm run bench -- bench/relay_client.bench.ts
import { finalizeEvent } from "nostr-tools/pure";
import { initNostrWasm } from "nostr-wasm";
import { bench, describe } from "vitest";
import { RelayClient, type SocketHandlers } from "../src/chat/relay";
import { checkEvent } from "../src/chat/state";
import { batchVerifier, type EventVerifier, inlineVerifier } from "../src/chat/verify";
import { workerChecks } from "../src/chat/worker_verifier";
import { wasmCheck } from "../src/chat/wasm_check";
import { systemClock } from "../src/clock";
import { nodeWorkers } from "./node/workers";

const bytesToHex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

const batch = 500;
const channel = "c0ffee00-0000-4000-8000-000000000001";
const wasm = await wasmCheck();
const nostrWasm = await initNostrWasm();
const key = nostrWasm.generateSecretKey();

/** Frames of events never seen before (signed with the WebAssembly build: it is faster). */
let serial = 0;
function freshFrames(count: number): string[] {
  return Array.from({ length: count }, () => {
    const i = serial++;
    const event = { kind: 9, created_at: 1_800_000_000 + i, tags: [["h", channel]], content: `message ${i} `.repeat(8) };
    nostrWasm.finalizeEvent(event as never, key);
    return JSON.stringify(["EVENT", `c:${channel}`, event]);
  });
}

async function readyClient(verifier: EventVerifier) {
  let handlers: SocketHandlers | null = null;
  let auth: { id: string } | null = null;
  const client = new RelayClient({
    url: "ws://127.0.0.1:1",
    clock: systemClock,
    signer: { pubkey: bytesToHex(nostrWasm.getPublicKey(key)), sign: async (t) => finalizeEvent({ kind: t.kind, content: t.content ?? "", tags: (t.tags ?? []) as string[][], created_at: 1_800_000_000 }, key) },
    openSocket: (_url, h) => {
      handlers = h;
      return { send: (text) => (auth = JSON.parse(text)[1]), close: () => {} };
    },
    verifier,
  });
  const connected = client.connect();
  handlers!.message('["AUTH","c"]');
  await new Promise((resolve) => setTimeout(resolve, 0));
  handlers!.message(JSON.stringify(["OK", auth!.id, true, ""]));
  await connected;
  let delivered = 0;
  let waiting: { until: number; resolve: () => void } | null = null;
  client.subscribeChannel(channel, {
    onEvent: () => {
      delivered++;
      if (waiting && delivered >= waiting.until) {
        waiting.resolve();
        waiting = null;
      }
    },
  });
  return {
    /** Receives the frames; done when every event was delivered (later, when verified elsewhere). */
    deliver(frames: string[]): void | Promise<void> {
      const until = delivered + frames.length;
      for (const frame of frames) handlers!.message(frame);
      if (delivered === until) return;
      return new Promise<void>((resolve) => (waiting = { until, resolve }));
    },
  };
}

// Unique events come from a pool made in advance, a batch per round, so that no verdict
// is remembered from an earlier round; the rounds are few because each costs seconds.
// tinybench calls each function once or twice more to learn whether it is asynchronous.
const rounds = { webassembly: 6, javascript: 2, workers: 3 };
const workerBatch = 2000;
const poolSizes = [1, 2, 3];
const pool = freshFrames(batch * (rounds.webassembly + rounds.javascript + 4) + workerBatch * (rounds.workers + 2) * poolSizes.length);
const take = (count = batch) => {
  const frames = pool.splice(0, count);
  if (frames.length < count) throw new Error("the pool of new events ran out");
  return frames;
};
const fixed = (iterations: number) => ({ iterations, time: 0, warmupIterations: 0, warmupTime: 0 });

describe(`${batch} received events (events/s = hz × ${batch})`, async () => {
  const javascript = await readyClient(inlineVerifier(checkEvent));
  const webassembly = await readyClient(inlineVerifier(wasm));
  const again = await readyClient(inlineVerifier(wasm));
  const unchecked = await readyClient({ verify: (e) => typeof e === "object" && e !== null });
  const seen = freshFrames(batch);
  again.deliver(seen);

  bench("new events, checked with libsecp256k1 in WebAssembly", () => webassembly.deliver(take()), fixed(rounds.webassembly));
  bench("new events, checked with the JavaScript implementation", () => javascript.deliver(take()), fixed(rounds.javascript));
  bench("the same events again (after a reconnect, a repeated query): verdicts remembered", () => again.deliver(seen));
  bench("delivered without validation (the client's own cost)", () => unchecked.deliver(seen));
});

// The window's way: batches of events verified on a pool of workers (here Node worker
// threads running the same worker module), delivered in the order they came.
describe(`${workerBatch} received events, verified on workers (events/s = hz × ${workerBatch})`, async () => {
  const start = await nodeWorkers();
  for (const size of poolSizes) {
    const client = await readyClient(batchVerifier(workerChecks(size, start)));
    // The workers start WebAssembly on their first batch.
    await client.deliver(freshFrames(size * 256));
    bench(`${size} worker${size === 1 ? "" : "s"}`, () => client.deliver(take(workerBatch)) as Promise<void>, fixed(rounds.workers));
  }
});
