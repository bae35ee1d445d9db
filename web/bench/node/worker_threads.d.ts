// The few parts of Node's worker threads the benchmarks use (the web UI has no Node types).
declare module "node:worker_threads" {
  export const parentPort: {
    postMessage(value: unknown): void;
    on(event: "message", listener: (value: unknown) => void): void;
  } | null;
  export class Worker {
    constructor(file: string | URL);
    postMessage(value: unknown): void;
    on(event: "message", listener: (value: unknown) => void): void;
    on(event: "error", listener: (error: Error) => void): void;
    terminate(): Promise<number>;
  }
}
