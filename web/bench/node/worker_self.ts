// What a Web Worker's global scope offers the verifying worker, made from Node's worker
// thread port; imported before the worker's own module.
import { parentPort } from "node:worker_threads";

const port = parentPort!;
const scope = {
  postMessage: (value: unknown) => port.postMessage(value),
  set onmessage(handler: (message: { data: unknown }) => void) {
    port.on("message", (data) => handler({ data }));
  },
};
(globalThis as unknown as { self: typeof scope }).self = scope;
