// Lets asynchronous work run to its next wait, for tests whose code awaits host calls
// and timers of a FakeClock.
import type { FakeClock } from "./fake_clock";

// Node's, present under Vitest; it runs after pending I/O callbacks, unlike a microtask.
declare function setImmediate(callback: () => void): unknown;

/** Lets every promise that is ready run, including chains a few steps long. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}

/**
 * Moves the clock on in steps, letting the code run between them, so that a wait that
 * begins after an earlier one ends (a polling loop) still falls due.
 */
export async function pass(clock: FakeClock, ms: number, step = 100): Promise<void> {
  await settle();
  for (let left = ms; left > 0; left -= step) {
    clock.advance(Math.min(step, left));
    await settle();
  }
}
