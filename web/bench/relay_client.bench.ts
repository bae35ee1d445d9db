// Received events per second through the chat relay client: frames parsed, every event's
// id and signature checked, and delivered to its subscription. Run from web/:
//   npx vitest bench --run --dir bench
import { finalizeEvent, generateSecretKey, getPublicKey } from "nostr-tools/pure";
import { bench, describe } from "vitest";
import { RelayClient, type SocketHandlers } from "../src/chat/relay";
import { systemClock } from "../src/clock";

const batch = 1000;
const key = generateSecretKey();
const channel = "c0ffee00-0000-4000-8000-000000000001";
const frames = Array.from({ length: batch }, (_, i) =>
  JSON.stringify(["EVENT", `c:${channel}`, finalizeEvent({ kind: 9, created_at: 1_800_000_000 + i, tags: [["h", channel]], content: `message ${i} `.repeat(8) }, key)]),
);

async function readyClient(validate: boolean) {
  let handlers: SocketHandlers | null = null;
  let auth: { id: string } | null = null;
  const client = new RelayClient({
    url: "ws://127.0.0.1:1",
    clock: systemClock,
    signer: { pubkey: getPublicKey(key), sign: async (t) => finalizeEvent({ kind: t.kind, content: t.content ?? "", tags: (t.tags ?? []) as string[][], created_at: 1_800_000_000 }, key) },
    openSocket: (_url, h) => {
      handlers = h;
      return { send: (text) => (auth = JSON.parse(text)[1]), close: () => {} };
    },
    ...(validate ? {} : { isValid: (e: unknown): e is never => typeof e === "object" && e !== null }),
  });
  const connected = client.connect();
  handlers!.message('["AUTH","c"]');
  await new Promise((resolve) => setTimeout(resolve, 0));
  handlers!.message(JSON.stringify(["OK", auth!.id, true, ""]));
  await connected;
  let delivered = 0;
  client.subscribeChannel(channel, { onEvent: () => delivered++ });
  return { deliver: () => frames.forEach((frame) => handlers!.message(frame)), delivered: () => delivered };
}

describe(`${batch} received events`, async () => {
  const checked = await readyClient(true);
  const unchecked = await readyClient(false);
  bench("validated (id and BIP-340 signature) and delivered", () => checked.deliver());
  bench("delivered without validation (the client's own cost)", () => unchecked.deliver());
});
