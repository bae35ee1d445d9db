// The first screen after sign-in: what waits for the person and what is running now.
import type { ComponentChildren } from "preact";
import type { AuditWorkflowRunQueryResult, DecisionBoardListResult } from "../cloud/api";
import { useCloudQuery } from "../cloud/use_query";
import { useSession } from "../session";
import { formatWhen, type Query } from "../ui/query_view";

const shown = 5;

function Card<T>(props: {
  title: string;
  query: Query<T>;
  retry: () => void;
  children: (data: T) => ComponentChildren;
}) {
  const { title, query, retry } = props;
  return (
    <section class="card" aria-busy={query.state === "loading"}>
      <h2>{title}</h2>
      {query.state === "loading" && <p class="muted">Loading…</p>}
      {query.state === "failed" && (
        <div class="error" role="alert">
          <p>{query.message}</p>
          <button type="button" onClick={retry}>
            Retry
          </button>
        </div>
      )}
      {query.state === "ready" && props.children(query.data)}
    </section>
  );
}

export function OverviewScreen() {
  const { cloud, organization } = useSession();
  const [decisions, retryDecisions] = useCloudQuery<DecisionBoardListResult>(cloud, (c) =>
    c.op("decision.board.list", { parts: ["pipelines"] }),
  );
  const [runs, retryRuns] = useCloudQuery<AuditWorkflowRunQueryResult>(cloud, (c) =>
    c.op("audit.workflow-run.query", { is_terminal: false, limit: shown }),
  );

  return (
    <div class="overview" data-organization={organization ?? ""}>
      <h1>Overview</h1>
      <div class="cards">
        <Card title="Waiting decisions" query={decisions} retry={retryDecisions}>
          {(data) => {
            const waiting = data.pipelines ?? [];
            if (waiting.length === 0) return <p class="empty">No decisions are waiting.</p>;
            const forYou = waiting.filter((d) => d.addressed_to_you).length;
            return (
              <>
                <p class="figure">
                  <strong data-figure="waiting-decisions">{waiting.length}</strong> waiting
                  {forYou > 0 && <span class="muted">, {forYou} for you</span>}
                </p>
                <ul class="items">
                  {waiting.slice(0, shown).map((d) => (
                    <li>
                      <span class="item-title">{d.title}</span>
                      <span class="muted">
                        {d.workflow}
                        {d.waiting_since || d.created_at ? ` · since ${formatWhen(d.waiting_since ?? d.created_at)}` : ""}
                      </span>
                    </li>
                  ))}
                </ul>
              </>
            );
          }}
        </Card>
        <Card title="Running runs" query={runs} retry={retryRuns}>
          {(data) => {
            if (data.total === 0 || data.runs.length === 0) return <p class="empty">No workflow runs are running.</p>;
            return (
              <>
                <p class="figure">
                  <strong data-figure="running-runs">{data.total}</strong> running
                </p>
                <ul class="items">
                  {data.runs.map((run) => (
                    <li>
                      <span class="item-title">{run.workflow_name}</span>
                      <span class="muted">
                        started {formatWhen(run.started_at)} by {run.triggered_by}
                      </span>
                    </li>
                  ))}
                </ul>
              </>
            );
          }}
        </Card>
      </div>
    </div>
  );
}
