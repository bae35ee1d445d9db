// Loads something from the cloud for a view, with loading, failure and retry; a result
// that arrives after the view moved on (another organization, say) is dropped.
import { useEffect, useState } from "preact/hooks";
import type { Query } from "../ui/query_view";
import type { Cloud } from "./client";

export function useCloudQuery<T>(cloud: Cloud | null, load: (cloud: Cloud) => Promise<T>): [Query<T>, () => void] {
  const [query, setQuery] = useState<Query<T>>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    setQuery({ state: "loading" });
    if (cloud === null) return;
    let current = true;
    load(cloud).then(
      (data) => current && setQuery({ state: "ready", data }),
      (error: unknown) => current && setQuery({ state: "failed", message: error instanceof Error ? error.message : String(error) }),
    );
    return () => {
      current = false;
    };
  }, [cloud, attempt]);

  return [query, () => setAttempt((n) => n + 1)];
}
