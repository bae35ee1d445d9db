// Starts the window's verifying worker on Node worker threads, bundled once by esbuild,
// behind the part of the Web Worker interface the window's pool uses.
import { build } from "esbuild";
import { Worker as ThreadWorker } from "node:worker_threads";

let bundled: Promise<string> | null = null;

function bundle(): Promise<string> {
  bundled ??= build({
    entryPoints: [new URL("./verify_worker.ts", import.meta.url).pathname],
    bundle: true,
    format: "esm",
    platform: "node",
    write: false,
    logLevel: "silent",
  }).then((result) => `data:text/javascript,${encodeURIComponent(result.outputFiles[0].text)}`);
  return bundled;
}

/** A function that starts one more verifying worker, as `new Worker(...)` does in the window. */
export async function nodeWorkers(): Promise<() => Worker> {
  const code = new URL(await bundle());
  return () => {
    const thread = new ThreadWorker(code);
    const worker = {
      onmessage: null as ((message: MessageEvent) => void) | null,
      onerror: null as ((error: unknown) => void) | null,
      postMessage: (value: unknown) => thread.postMessage(value),
      terminate: () => void thread.terminate(),
    };
    thread.on("message", (data) => worker.onmessage?.({ data } as MessageEvent));
    thread.on("error", (error) => worker.onerror?.(error));
    return worker as unknown as Worker;
  };
}
