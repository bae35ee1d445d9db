// Workflows: recent runs, and one run's state and cleaned output.
import { useCloudQuery } from "../cloud/use_query";
import { sameId } from "../mcp/state";
import { useItemInPath } from "../navigation";
import { ownEntry } from "../own";
import { useSession } from "../session";
import { formatWhen, QueryView } from "../ui/query_view";
import { recentRuns, runDetail } from "./client";
import "../decisions/sections.css";

const statuses: Record<string, string> = { running: "Running", succeeded: "Succeeded", failed: "Failed" };
export const statusText = (status: string): string => ownEntry(statuses, status) ?? status;

export function WorkflowsScreen() {
  const { cloud } = useSession();
  const [runs, retry] = useCloudQuery(cloud, (c) => recentRuns(c));
  const [selected, select] = useItemInPath("workflows");
  return (
    <div class="section-screen">
      <h1>Workflows</h1>
      <QueryView query={runs} retry={retry} what="the recent runs">
        {(data) => (
          <div class="master-detail">
            {data.runs.length === 0 ? (
              <p class="empty">No runs in the last seven days.</p>
            ) : (
              <ul class="item-list" aria-label="Recent runs">
                {data.runs.map((r) => (
                  <li key={r.id}>
                    <button
                      type="button"
                      class={selected !== null && sameId(r.id, selected) ? "selected" : ""}
                      data-run={r.id}
                      onClick={() => select(r.id)}
                    >
                      <span class="item-title">{r.workflow_name || r.workflow_type}</span>
                      <span class="muted">
                        {statusText(r.status)} · {formatWhen(r.started_at)} · {r.triggered_by}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {selected && <RunDetail key={selected} id={selected} />}
          </div>
        )}
      </QueryView>
    </div>
  );
}

function RunDetail({ id }: { id: string }) {
  const { cloud } = useSession();
  const [run, retry] = useCloudQuery(cloud, (c) => runDetail(c, id));
  return (
    <article class="detail" aria-label="Run">
      <QueryView query={run} retry={retry} what="this run">
        {(r) => (
          <>
            <h2>{r.workflow_type}</h2>
            <p class="muted">
              {statusText(r.state)}
              {r.finished ? ` · finished: ${r.result ?? "unknown"}` : " · not finished"}
            </p>
            <h3>Output</h3>
            <pre class="output" data-run-output={r.id}>
              {JSON.stringify(r.state_data, null, 2)}
            </pre>
          </>
        )}
      </QueryView>
    </article>
  );
}
