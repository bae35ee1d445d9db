// Activity: the agent sessions on the organization's board.
import { useCloudQuery } from "../cloud/use_query";
import { sameId } from "../mcp/state";
import { useItemInPath } from "../navigation";
import { useSession } from "../session";
import { formatWhen, QueryView } from "../ui/query_view";
import { readBoard } from "./client";
import "./sections.css";

export function ActivityScreen() {
  const { cloud } = useSession();
  const [board, retry] = useCloudQuery(cloud, (c) => readBoard(c, ["sessions"]));
  const [selected, select] = useItemInPath("activity");
  return (
    <div class="section-screen">
      <h1>Activity</h1>
      <QueryView query={board} retry={retry} what="the agent sessions">
        {(data) => {
          const sessions = data.sessions ?? [];
          if (sessions.length === 0) return <p class="empty">No agent sessions yet.</p>;
          return (
            <ul class="item-list wide" aria-label="Agent sessions">
              {sessions.map((s) => {
                const current = selected !== null && sameId(s.id, selected);
                return (
                  <li key={s.id}>
                    <button
                      type="button"
                      class={current ? "selected" : ""}
                      aria-current={current ? "true" : undefined}
                      data-session={s.id}
                      onClick={() => select(s.id)}
                    >
                      <span class="item-title">{s.task || "Session"}</span>
                      <span class="muted">
                        {s.agent} · {s.status}
                        {s.started_at ? ` · started ${formatWhen(s.started_at)}` : ""}
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
          );
        }}
      </QueryView>
    </div>
  );
}
