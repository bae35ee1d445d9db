// The window's check of received events: batches go to workers, so that a channel of
// thousands of messages never holds the page while its signatures are verified.
import { checkEvent, type NostrEvent } from "./state";
import { batchVerifier, type CheckEvents, type EventVerifier, inlineVerifier, VerifiedEvents } from "./verify";

export interface VerifyRequest {
  id: number;
  events: NostrEvent[];
}

export interface VerifyAnswer {
  id: number;
  verdicts: boolean[];
}

const inline: CheckEvents = (events) => Promise.resolve(events.map(checkEvent));

/**
 * Batches spread over a few workers. A worker that fails (it could not load, say) is
 * given up, and its batches are checked here instead: nothing is lost or left unchecked.
 */
export function workerChecks(count: number, start: () => Worker): CheckEvents {
  const workers: { worker: Worker; waiting: Map<number, { events: NostrEvent[]; resolve: (v: boolean[]) => void }> }[] = [];
  for (let i = 0; i < count; i++) {
    let worker: Worker;
    try {
      worker = start();
    } catch {
      break;
    }
    const entry = { worker, waiting: new Map<number, { events: NostrEvent[]; resolve: (v: boolean[]) => void }>() };
    worker.onmessage = (message: MessageEvent<VerifyAnswer>) => {
      const batch = entry.waiting.get(message.data.id);
      entry.waiting.delete(message.data.id);
      batch?.resolve(message.data.verdicts);
    };
    worker.onerror = () => {
      workers.splice(workers.indexOf(entry), 1);
      worker.terminate();
      for (const batch of entry.waiting.values()) void inline(batch.events).then(batch.resolve);
      entry.waiting.clear();
    };
    workers.push(entry);
  }
  let next = 0;
  let sequence = 0;
  return (events) => {
    if (workers.length === 0) return inline(events);
    const entry = workers[next++ % workers.length];
    const id = ++sequence;
    return new Promise((resolve) => {
      entry.waiting.set(id, { events, resolve });
      const request: VerifyRequest = { id, events };
      entry.worker.postMessage(request);
    });
  };
}

/**
 * How many workers verify: as many as the cores, at most four (each holds its own
 * WebAssembly instance). The page's thread only parses frames and hands batches over,
 * so a worker per core keeps every core verifying; on two free cores two workers verify
 * about 40 % more than one, and on busy ones about as much.
 */
export function verifyingWorkers(cores: number | undefined): number {
  return Math.min(4, Math.max(1, cores || 2));
}

let checks: CheckEvents | null = null;
// Enough for a long channel read back to its start, without keeping every message seen.
const verdictsKept = 10_000;

/**
 * A verifier for one chat connection: the workers are the page's, started with the first
 * chat; the remembered verdicts are the connection's and go with it. Without workers
 * (tests), events are checked on this thread.
 */
export function windowVerifier(): EventVerifier {
  if (typeof Worker === "undefined") return inlineVerifier(checkEvent, new VerifiedEvents(verdictsKept));
  checks ??= workerChecks(verifyingWorkers(navigator.hardwareConcurrency), () => new Worker(new URL("./verify_worker.ts", import.meta.url), { type: "module" }));
  return batchVerifier(checks, new VerifiedEvents(verdictsKept));
}
