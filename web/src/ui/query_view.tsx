// The loading, failure and empty states every section's list shares.
import type { ComponentChildren } from "preact";

/** Something a view loads: still loading, there, or failed with a sentence to show. */
export type Query<T> = { state: "loading" } | { state: "ready"; data: T } | { state: "failed"; message: string };

export function QueryView<T>(props: {
  query: Query<T>;
  retry: () => void;
  what: string;
  children: (data: T) => ComponentChildren;
}) {
  const { query, retry, what } = props;
  if (query.state === "loading") {
    return (
      <p class="muted" aria-busy="true">
        Loading {what}…
      </p>
    );
  }
  if (query.state === "failed") {
    return (
      <div class="error" role="alert">
        <p>
          Couldn’t load {what}. {query.message}
        </p>
        <button type="button" onClick={retry}>
          Retry
        </button>
      </div>
    );
  }
  return <>{props.children(query.data)}</>;
}

// Made on first use, and once for every screen: a formatter loads the locale's calendar
// and time zone data, which a window that shows no date does not need.
let when: Intl.DateTimeFormat | null = null;

export function formatWhen(iso: string | null | undefined): string {
  if (!iso) return "";
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return "";
  when ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return when.format(date);
}
