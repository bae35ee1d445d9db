// Verifies received chat events away from the page's thread, with libsecp256k1 compiled
// to WebAssembly; where WebAssembly cannot start, with the JavaScript implementation.
import { checkEvent, hasEventShape } from "./state";
import type { CheckEvent } from "./verify";
import { wasmCheck } from "./wasm_check";
import type { VerifyAnswer, VerifyRequest } from "./worker_verifier";

const check: Promise<CheckEvent> = wasmCheck().catch((error) => {
  console.warn("chat: WebAssembly did not start, so signatures are verified in JavaScript", error);
  return checkEvent;
});

self.onmessage = async (message: MessageEvent<VerifyRequest>) => {
  const { id, events } = message.data;
  const verify = await check;
  const answer: VerifyAnswer = { id, verdicts: events.map((event) => hasEventShape(event) && verify(event)) };
  self.postMessage(answer);
};
