// Short messages over whatever screen is open, gone after a few seconds.
import { useEffect, useState } from "preact/hooks";
import { Listeners } from "../store";

const toastMs = 6000;
const toastListeners = new Listeners<[string]>();

/** Shows a short message over whatever screen is open. */
export function showToast(text: string): void {
  toastListeners.notify(text);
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
    return toastListeners.add(listener);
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

