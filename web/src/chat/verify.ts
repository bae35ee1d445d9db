// Checking received events without paying twice and without stalling the page. Every
// event is checked in full (its id recomputed and its BIP-340 signature verified) before
// it is delivered; what changes is where and how often: an event seen before in exactly
// the same form is known to be valid, and signatures can be verified in batches by
// something else than the caller (a worker in the window).
import { hasEventShape, type NostrEvent } from "./state";

/** The verdict on a received event: at once when it can be known, else later. */
export interface EventVerifier {
  verify(value: unknown): boolean | Promise<boolean>;
}

/** Recomputes the id and verifies the signature of a well-formed event. */
export type CheckEvent = (event: NostrEvent) => boolean;

/** The same for many events at once, somewhere else. */
export type CheckEvents = (events: NostrEvent[]) => Promise<boolean[]>;

/** Everything the id and the signature are computed from, with both. */
function form(event: NostrEvent): string {
  return JSON.stringify([event.pubkey, event.created_at, event.kind, event.tags, event.content, event.sig]);
}

/**
 * The events found valid lately, by id, with the exact form they had. A relay sends the
 * same events again after a reconnect, to a repeated query and to overlapping
 * subscriptions; a verdict on an identical event is the same verdict.
 */
export class VerifiedEvents {
  private readonly forms = new Map<string, string>();

  constructor(private readonly capacity = 20_000) {}

  has(event: NostrEvent, text = form(event)): boolean {
    return this.forms.get(event.id) === text;
  }

  add(event: NostrEvent, text = form(event)): void {
    this.forms.delete(event.id);
    this.forms.set(event.id, text);
    if (this.forms.size > this.capacity) this.forms.delete(this.forms.keys().next().value as string);
  }

  get size(): number {
    return this.forms.size;
  }
}

/** Checks on the caller's thread; every verdict is known at once. */
export function inlineVerifier(check: CheckEvent, verified = new VerifiedEvents()): EventVerifier {
  return {
    verify(value) {
      if (!hasEventShape(value)) return false;
      const text = form(value);
      if (verified.has(value, text)) return true;
      let valid = false;
      try {
        valid = check(value);
      } catch {
        valid = false;
      }
      if (valid) verified.add(value, text);
      return valid;
    },
  };
}

export interface BatchOptions {
  /** A batch goes out when it holds this many events, or at the next turn. */
  batchSize?: number;
  /** Runs the flush after the events that arrive in the same turn have joined it. */
  schedule?: (flush: () => void) => void;
}

/**
 * Collects the events to check and hands them over in batches; an event that is already
 * waiting for its verdict is not sent twice. A batch whose check fails counts as invalid
 * (nothing is delivered unchecked).
 */
export function batchVerifier(check: CheckEvents, verified = new VerifiedEvents(), options: BatchOptions = {}): EventVerifier {
  const batchSize = options.batchSize ?? 256;
  const schedule = options.schedule ?? ((flush: () => void) => void setTimeout(flush, 0));
  const waiting = new Map<string, Promise<boolean>>();
  let batch: { event: NostrEvent; text: string; resolve: (valid: boolean) => void }[] = [];
  let scheduled = false;

  const flush = () => {
    scheduled = false;
    if (batch.length === 0) return;
    const taken = batch;
    batch = [];
    check(taken.map((item) => item.event)).then(
      (verdicts) => {
        taken.forEach((item, i) => {
          const valid = verdicts[i] === true;
          if (valid) verified.add(item.event, item.text);
          item.resolve(valid);
        });
      },
      () => taken.forEach((item) => item.resolve(false)),
    );
  };

  return {
    verify(value) {
      if (!hasEventShape(value)) return false;
      const text = form(value);
      if (verified.has(value, text)) return true;
      const key = `${value.id}\n${text}`;
      const already = waiting.get(key);
      if (already) return already;
      const verdict = new Promise<boolean>((resolve) => batch.push({ event: value, text, resolve }));
      waiting.set(key, verdict);
      void verdict.then(() => waiting.delete(key));
      if (batch.length >= batchSize) flush();
      else if (!scheduled) {
        scheduled = true;
        schedule(flush);
      }
      return verdict;
    },
  };
}
