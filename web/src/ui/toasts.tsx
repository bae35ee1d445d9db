// Short messages over whatever screen is open, gone after a few seconds.
import { useEffect, useState } from "preact/hooks";

const toastMs = 6000;
const toastListeners = new Set<(text: string) => void>();

/** Shows a short message over whatever screen is open. */
export function showToast(text: string): void {
  for (const listener of toastListeners) listener(text);
}

export function Toasts() {
  const [shown, setShown] = useState<{ id: number; text: string }[]>([]);
  useEffect(() => {
    let next = 1;
    const listener = (text: string) => {
      const id = next++;
      setShown((list) => [...list, { id, text }]);
      setTimeout(() => setShown((list) => list.filter((t) => t.id !== id)), toastMs);
    };
    toastListeners.add(listener);
    return () => void toastListeners.delete(listener);
  }, []);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {shown.map((t) => (
        <p key={t.id} class="toast">
          {t.text}
        </p>
      ))}
    </div>
  );
}

