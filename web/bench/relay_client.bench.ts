// Received events per second through the chat relay client: frames parsed, every event's
// id and signature checked, and delivered to its subscription, in the order they came.
// Run from web/:
//   npm run bench -- bench/relay_client.bench.ts
import { finalizeEvent } from "nostr-tools/pure";
import { initNostrWasm } from "nostr-wasm";
import { bench, describe } from "vitest";
import { RelayClient, type SocketHandlers } from "../src/chat/relay";
import { checkEvent } from "../src/chat/state";
import { type EventVerifier, inlineVerifier } from "../src/chat/verify";
import { wasmCheck } from "../src/chat/wasm_check";
import { systemClock } from "../src/clock";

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
  client.subscribeChannel(channel, { onEvent: () => delivered++ });
  return {
    deliver(frames: string[]) {
      const before = delivered;
      for (const frame of frames) handlers!.message(frame);
      if (delivered - before !== frames.length) throw new Error(`delivered ${delivered - before} of ${frames.length}`);
    },
  };
}

// Unique events come from a pool made in advance, a batch per round, so that no verdict
// is remembered from an earlier round; the rounds are few because each costs seconds.
const rounds = { webassembly: 6, javascript: 2 };
// tinybench calls each function once or twice more to learn whether it is asynchronous.
const pool = freshFrames(batch * (rounds.webassembly + rounds.javascript + 4));
const take = () => {
  const frames = pool.splice(0, batch);
  if (frames.length < batch) throw new Error("the pool of new events ran out");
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
