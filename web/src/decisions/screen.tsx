// Decisions: what waits on the board, one decision's facts, links and choices, and
// deciding it, which takes it off the board.
import { useState } from "preact/hooks";
import type { Decision } from "../cloud/api";
import { useCloudQuery } from "../cloud/use_query";
import { useItemInPath } from "../navigation";
import { sameId } from "../mcp/state";
import { useSession } from "../session";
import { formatWhen, QueryView } from "../ui/query_view";
import { decide, openLink, readBoard } from "./client";
import { boardOrder, choiceLabel, decidedText, kindText } from "./state";
import "./sections.css";

export function DecisionsScreen() {
  const { cloud, organization } = useSession();
  const [board, retry] = useCloudQuery(cloud, (c) => readBoard(c, ["pipelines"]));
  const [selected, select] = useItemInPath("decisions");
  const [notice, setNotice] = useState<string | null>(null);

  return (
    <div class="section-screen" data-organization={organization ?? ""}>
      <h1>Decisions</h1>
      {notice && (
        <p class="notice" role="status">
          {notice}
        </p>
      )}
      <QueryView query={board} retry={retry} what="the decisions">
        {(data) => {
          const decisions = boardOrder(data.pipelines ?? []);
          const current = selected ? (decisions.find((d) => sameId(d.id, selected)) ?? null) : null;
          return (
            <div class="master-detail">
              {decisions.length === 0 ? (
                <p class="empty">No decisions are waiting.</p>
              ) : (
                <ul class="item-list" aria-label="Waiting decisions">
                  {decisions.map((d) => (
                    <li key={d.id}>
                      <button
                        type="button"
                        class={current?.id === d.id ? "selected" : ""}
                        aria-current={current?.id === d.id ? "true" : undefined}
                        data-decision={d.id}
                        onClick={() => {
                          setNotice(null);
                          select(d.id);
                        }}
                      >
                        <span class="item-title">{d.title}</span>
                        <span class="muted">
                          {kindText(d.kind)} · {d.from}
                          {d.addressed_to_you ? " · for you" : ""}
                        </span>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
              {selected && !current && (
                <p class="empty detail">
                  This decision isn’t waiting any more: it was answered or withdrawn, or it isn’t in this organization.
                </p>
              )}
              {current && cloud && (
                <DecisionDetail
                  key={current.id}
                  decision={current}
                  onDecide={async (choice) => {
                    await decide(cloud, current.id, choice.name);
                    setNotice(decidedText(current.title, choiceLabel(choice)));
                    select(null);
                    retry();
                  }}
                />
              )}
            </div>
          );
        }}
      </QueryView>
    </div>
  );
}

function DecisionDetail(props: { decision: Decision; onDecide: (choice: Decision["choices"][number]) => Promise<void> }) {
  const d = props.decision;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const links = (d.links ?? []).filter((l) => /^https?:\/\//i.test(l.url));

  async function choose(choice: Decision["choices"][number]) {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await props.onDecide(choice);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
      setBusy(false);
    }
  }

  return (
    <article class="detail" aria-labelledby="decision-title" data-decision-detail={d.id}>
      <h2 id="decision-title">{d.title}</h2>
      <p class="muted">
        {kindText(d.kind)} · {d.severity} severity · from {d.from}
        {d.waiting_since ? ` · waiting since ${formatWhen(d.waiting_since)}` : ""}
      </p>
      {d.summary && <p>{d.summary}</p>}
      {d.detail && <p class="prose">{d.detail}</p>}
      {d.recommended_action && (
        <p>
          <strong>Recommended:</strong> {d.recommended_action}
        </p>
      )}
      {(d.facts ?? []).length > 0 && (
        <dl class="facts">
          {d.facts.map((f) => (
            <>
              <dt>{f.label}</dt>
              <dd>{f.value}</dd>
            </>
          ))}
        </dl>
      )}
      {links.length > 0 && (
        <ul class="links">
          {links.map((l) => (
            <li>
              <button type="button" class="link" onClick={() => void openLink(l.url).catch((e) => setError(String(e?.message ?? e)))}>
                {l.label || l.url}
              </button>
            </li>
          ))}
        </ul>
      )}
      <h3>Choices</h3>
      {!d.addressed_to_you && <p class="muted">This decision is addressed to someone else; you can read it but not take it.</p>}
      <ul class="choices">
        {(d.choices ?? []).map((c) => (
          <li>
            <button type="button" class="choice" disabled={busy || !d.addressed_to_you} onClick={() => void choose(c)}>
              {choiceLabel(c)}
            </button>{" "}
            <span class="muted">{c.effect}</span>
          </li>
        ))}
      </ul>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </article>
  );
}
