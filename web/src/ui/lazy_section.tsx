// A section whose code loads when it is first opened rather than with the window, so
// that the first screen carries only what it shows. Every such section loads this way:
// once loaded, it shows at once when opened again; a failed load is tried again the
// next time the section opens.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export interface LazyTexts {
  /** What shows while the code loads. */
  loading?: string;
  /** The sentence shown when the code could not be loaded. */
  failed: (error: unknown) => string;
}

/** The usual failure: "<what> could not be loaded. Reload the window to try again." */
export const reloadToRetry = (what: string) => (): string => `${what} could not be loaded. Reload the window to try again.`;

export function lazySection(load: () => Promise<ComponentType>, texts: LazyTexts): ComponentType {
  let loading: Promise<ComponentType> | null = null;
  let loaded: ComponentType | null = null;
  return function LazySection() {
    const [Screen, setScreen] = useState<ComponentType | null>(() => loaded);
    const [failure, setFailure] = useState<string | null>(null);
    useEffect(() => {
      if (loaded) return;
      let current = true;
      loading ??= load();
      loading.then(
        (screen) => {
          loaded = screen;
          if (current) setScreen(() => screen);
        },
        (error: unknown) => {
          loading = null;
          if (current) setFailure(texts.failed(error));
        },
      );
      return () => {
        current = false;
      };
    }, []);
    if (failure !== null) {
      return (
        <p class="error" role="alert">
          {failure}
        </p>
      );
    }
    return Screen ? <Screen /> : <p class="muted">{texts.loading ?? "Loading…"}</p>;
  };
}
