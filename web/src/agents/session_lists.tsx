// The Coding screen's lists: the sessions of this run and those kept from earlier runs.
import { useMemo, useState } from "preact/hooks";
import { searchSessions } from "./history";
import { pendingPermissions, type SavedSession, type Session } from "./state";
import { folderName, live, moveFocus, savedStatusText, statusText, timeFormat } from "./coding_context";

export function SessionList({ sessions, current, onPick }: { sessions: Session[]; current: string | null; onPick: (handle: string) => void }) {
  if (sessions.length === 0) return <p class="muted small">No sessions since the program started.</p>;
  return (
    <ul class="session-list" aria-label="Sessions" onKeyDown={moveFocus}>
      {sessions.map((s) => {
        const waiting = live(s) ? pendingPermissions(s.items) : 0;
        return (
          <li key={s.handle}>
            <button type="button" class={s.handle === current ? "active" : ""} aria-current={s.handle === current} onClick={() => onPick(s.handle)}>
              <span class="line">
                <span class="session-title" title={s.cwd}>
                  {s.engine.label} · {folderName(s.cwd)}
                </span>
                {waiting > 0 && (
                  <span class="badge" title={`${waiting} waiting for your OK`}>
                    {waiting}
                  </span>
                )}
              </span>
              <span class="line">
                <span class={`status status-${s.status}`}>{statusText[s.status]}</span>
                <time class="muted small" dateTime={new Date(s.startedAt).toISOString()}>
                  {timeFormat.format(s.startedAt)}
                </time>
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function PastList({
  past,
  problem,
  current,
  onPick,
}: {
  past: SavedSession[] | null;
  problem: string | null;
  current: string | null;
  onPick: (id: string) => void;
}) {
  const [query, setQuery] = useState("");
  const found = useMemo(() => searchSessions(past ?? [], query), [past, query]);
  return (
    <section class="past" aria-label="Earlier sessions">
      <h2>Earlier sessions</h2>
      {problem && <p class="notice notice-warning small">{problem}</p>}
      {past === null ? (
        <p class="muted small">Reading earlier sessions…</p>
      ) : past.length === 0 ? (
        <p class="muted small">None yet. Sessions you run are kept here, also after a restart.</p>
      ) : (
        <>
          <input
            type="search"
            name="history-search"
            class="history-search"
            placeholder="Search transcripts"
            aria-label="Search earlier sessions"
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Escape" && query !== "") {
                e.preventDefault();
                setQuery("");
              }
            }}
          />
          {found.length === 0 ? (
            <p class="muted small" role="status">
              No earlier session mentions “{query.trim()}”.
            </p>
          ) : (
            <ul class="session-list" aria-label="Earlier sessions" onKeyDown={moveFocus}>
              {found.map(({ session: s, excerpt }) => (
                <li key={s.id}>
                  <button type="button" class={s.id === current ? "active" : ""} aria-current={s.id === current} onClick={() => onPick(s.id)}>
                    <span class="line">
                      <span class="session-title" title={s.cwd}>
                        {s.engine.label} · {folderName(s.cwd)}
                      </span>
                    </span>
                    <span class="line">
                      <span class={`status status-${s.status}`}>{savedStatusText[s.status]}</span>
                      <time class="muted small" dateTime={new Date(s.startedAt).toISOString()}>
                        {timeFormat.format(s.startedAt)}
                      </time>
                    </span>
                    {excerpt && <span class="excerpt small muted">{excerpt}</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}
