// The id and signature check with libsecp256k1 compiled to WebAssembly: about five times
// as fast as the JavaScript implementation. Starting it needs the page's security policy
// to allow WebAssembly ('wasm-unsafe-eval').
import { initNostrWasm } from "nostr-wasm";
import type { NostrEvent } from "./state";
import type { CheckEvent } from "./verify";

export async function wasmCheck(): Promise<CheckEvent> {
  const wasm = await initNostrWasm();
  return (event: NostrEvent) => {
    try {
      wasm.verifyEvent(event);
      return true;
    } catch {
      return false;
    }
  };
}
