// A section whose code loads when it is first opened rather than with the window, so
// that the first screen carries only what it shows.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export function lazySection(load: () => Promise<ComponentType>, what: string, loadingText = "Loading…"): ComponentType {
  let loading: Promise<ComponentType> | null = null;
  return function LazySection() {
    const [Screen, setScreen] = useState<ComponentType | null>(null);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      let current = true;
      loading ??= load();
      loading.then(
        (screen) => current && setScreen(() => screen),
        () => {
          loading = null;
          if (current) setFailed(true);
        },
      );
      return () => {
        current = false;
      };
    }, []);
    if (failed) {
      return (
        <p class="error" role="alert">
          {`${what} could not be loaded. Reload the window to try again.`}
        </p>
      );
    }
    return Screen ? <Screen /> : <p class="muted">{loadingText}</p>;
  };
}
