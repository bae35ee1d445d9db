// Asking the person whether an AI tool may act. One prompt per tool key at a time, shared
// by every call that arrives while it waits; an unanswered prompt is a denial after four
// minutes, and a denial is remembered for two, so that a tool retrying in a loop cannot
// keep raising the dialog.
import { systemClock, type Clock } from "../clock";
import { Listeners } from "../store";

export interface ConsentPrompt {
  id: number;
  key: string;
  client: string;
  program: string | null;
  email: string | null;
  orgUuid: string;
  orgName: string | null;
  /** The tool the first call asked for, and its arguments as the ledger shows them. */
  tool: string;
  arguments: unknown;
}

export const promptTimeoutMs = 240_000;
export const denialMemoryMs = 120_000;

interface Pending {
  prompt: ConsentPrompt;
  outcome: Promise<boolean>;
  settle: (allowed: boolean) => void;
}

export class Consent {
  private nextId = 1;
  private pending = new Map<string, Pending>();
  private denials = new Map<string, number>();
  private listeners = new Listeners();

  constructor(private readonly clock: Clock = systemClock) {}

  /** The prompts waiting for an answer, oldest first. */
  prompts(): ConsentPrompt[] {
    return [...this.pending.values()].map((p) => p.prompt).sort((a, b) => a.id - b.id);
  }

  recentlyDenied(key: string): boolean {
    const deniedAt = this.denials.get(key);
    return deniedAt !== undefined && this.clock.now() - deniedAt < denialMemoryMs;
  }

  isPending(key: string): boolean {
    return this.pending.has(key);
  }

  ask(request: Omit<ConsentPrompt, "id">): Promise<boolean> {
    if (this.recentlyDenied(request.key)) return Promise.resolve(false);
    const existing = this.pending.get(request.key);
    if (existing) return existing.outcome;

    const prompt: ConsentPrompt = { ...request, id: this.nextId++ };
    let settle!: (allowed: boolean) => void;
    const outcome = new Promise<boolean>((resolve) => {
      let done = false;
      const timer = this.clock.setTimeout(() => settle(false), promptTimeoutMs);
      settle = (allowed) => {
        if (done) return;
        done = true;
        this.clock.clearTimeout(timer);
        if (this.pending.get(prompt.key)?.prompt === prompt) this.pending.delete(prompt.key);
        if (allowed) this.denials.delete(prompt.key);
        else this.denials.set(prompt.key, this.clock.now());
        this.notify();
        resolve(allowed);
      };
    });
    this.pending.set(prompt.key, { prompt, outcome, settle });
    this.notify();
    return outcome;
  }

  /** The person's answer to one prompt; an id no longer pending is ignored. */
  answer(id: number, allowed: boolean): void {
    for (const entry of this.pending.values()) if (entry.prompt.id === id) entry.settle(allowed);
  }

  forgetDenials(): void {
    this.denials.clear();
  }

  /** Denies every waiting prompt, as when the person signs out. */
  denyAll(): void {
    for (const entry of [...this.pending.values()]) entry.settle(false);
  }

  subscribe(listener: () => void): () => void {
    return this.listeners.add(listener);
  }

  private notify(): void {
    this.listeners.notify();
  }
}
