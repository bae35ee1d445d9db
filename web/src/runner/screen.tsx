// Runners: the page's code and its client load when the section opens.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export function RunnersScreen() {
  const [Page, setPage] = useState<ComponentType | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    import("./screen_loaded").then(
      (m) => setPage(() => m.LoadedRunnersScreen),
      (error) => setFailed(String(error)),
    );
  }, []);
  if (failed) return <p class="error" role="alert">{failed}</p>;
  return Page ? <Page /> : <p class="loading">Loading…</p>;
}
