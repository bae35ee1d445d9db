// Prompts the person wrote while the agent was busy. They wait, in order, until the turn
// ends, and the person may change or drop any of them meanwhile. A turn the person
// cancelled, or one that failed, holds the queue: sending the next prompt right after a
// Cancel would look as if the Cancel had not worked.

export interface QueuedPrompt {
  id: number;
  text: string;
}

export interface PromptQueue {
  prompts: readonly QueuedPrompt[];
  /** The prompt the person is changing; it is not sent until they are done. */
  editing: number | null;
  /** Why the queue waits for the person instead of sending at the end of a turn, or null. */
  held: string | null;
}

export const emptyQueue: PromptQueue = { prompts: [], editing: null, held: null };

export const heldAfterCancel = "Waiting: the turn was cancelled.";
export const heldAfterFailure = "Waiting: the last turn failed.";

export function enqueue(queue: PromptQueue, id: number, text: string): PromptQueue {
  return { ...queue, prompts: [...queue.prompts, { id, text }] };
}

export function beginEdit(queue: PromptQueue, id: number): PromptQueue {
  return queue.prompts.some((p) => p.id === id) ? { ...queue, editing: id } : queue;
}

/** Ends an edit; a text that is only blanks keeps the prompt as it was. */
export function endEdit(queue: PromptQueue, id: number, text: string | null): PromptQueue {
  const changed = text !== null && text.trim() !== "";
  return {
    ...queue,
    editing: queue.editing === id ? null : queue.editing,
    prompts: changed ? queue.prompts.map((p) => (p.id === id ? { ...p, text: text.trim() } : p)) : queue.prompts,
  };
}

export function drop(queue: PromptQueue, id: number): PromptQueue {
  const prompts = queue.prompts.filter((p) => p.id !== id);
  return {
    prompts,
    editing: queue.editing === id ? null : queue.editing,
    // An empty queue has nothing to hold.
    held: prompts.length === 0 ? null : queue.held,
  };
}

export type TurnEnd = "done" | "cancelled" | "failed";

/** The queue after a turn ended the way it did. */
export function turnEnded(queue: PromptQueue, end: TurnEnd): PromptQueue {
  if (queue.prompts.length === 0 || end === "done") return queue;
  return { ...queue, held: end === "cancelled" ? heldAfterCancel : heldAfterFailure };
}

/**
 * The prompt to send now and the queue without it, or null: nothing waits, the queue is
 * held, or the first prompt is being changed. `release` sends past a hold (the person
 * asked for it).
 */
export function takeNext(queue: PromptQueue, release = false): { queue: PromptQueue; next: QueuedPrompt } | null {
  const [next, ...rest] = queue.prompts;
  if (!next || (queue.held !== null && !release) || queue.editing === next.id) return null;
  return { queue: { prompts: rest, editing: queue.editing, held: null }, next };
}
