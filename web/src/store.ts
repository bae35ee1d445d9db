// The page's one way for something that changes to say so, and for a view to follow it:
// a client keeps its `Listeners`, and a view reads it with `useWatched`, which draws the
// view again after each change.
import { useEffect, useState } from "preact/hooks";

/** Who is told of a change, each with the change's arguments, in the order they came. */
export class Listeners<Args extends unknown[] = []> {
  private readonly set = new Set<(...args: Args) => void>();

  /** Adds a listener; the function returned removes it. */
  add(listener: (...args: Args) => void): () => void {
    this.set.add(listener);
    return () => void this.set.delete(listener);
  }

  /** Tells every listener; one that fails is logged and does not keep the others from hearing. */
  notify(...args: Args): void {
    for (const listener of [...this.set]) {
      try {
        listener(...args);
      } catch (error) {
        console.error("a listener failed", error);
      }
    }
  }
}

/** Anything a view can follow. */
export interface Watchable {
  subscribe(listener: () => void): () => void;
}

/**
 * What `read` gives from `source`, read again after each change; a change that leaves it
 * the same value draws nothing. Without `read`, the view draws again after every change
 * and reads the source itself (the count of changes is returned).
 */
export function useWatched(source: Watchable): number;
export function useWatched<T>(source: Watchable, read: () => T): T;
export function useWatched<T>(source: Watchable, read?: () => T): T | number {
  const [value, setValue] = useState<T | number>(() => (read ? read() : 0));
  useEffect(() => {
    const update = () => setValue((old) => (read ? read() : (old as number) + 1));
    if (read) update();
    return source.subscribe(update);
  }, [source]);
  return value;
}
