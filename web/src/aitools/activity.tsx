// What AI tools did through this program: one row per call, newest first, filterable by
// tool and outcome; a row opens to its arguments, what the tool was told, and the grant
// that let it through, which can be revoked from there.
import { useState } from "preact/hooks";
import { argumentsText, outcomes, type LedgerEntry, type Outcome } from "../mcp/ledger";
import { grantLine, type Grant } from "../mcp/grants";
import { entryLine, ledgerCallers, ledgerTools, noFilter, outcomeLabel, visibleEntries } from "./state";

export function Activity(props: {
  entries: LedgerEntry[];
  grants: Grant[];
  userUuid: string | null;
  formatTime: (iso: string) => string;
  formatCallTime: (iso: string) => string;
  onRevoke: (grant: Grant) => void;
  onClear: () => void;
}) {
  const [caller, setCaller] = useState<string | null>(null);
  const [tool, setTool] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const mine = visibleEntries(props.entries, props.userUuid, noFilter);
  const shown = visibleEntries(mine, props.userUuid, { caller, tool, outcome });
  const callers = ledgerCallers(mine);
  const tools = ledgerTools(mine);

  return (
    <section class="activity" aria-labelledby="activity-title">
      <h3 id="activity-title">Activity</h3>
      {mine.length === 0 ? (
        <p class="empty">No AI tool has called Tessavel yet. Every call will be listed here, with what it asked for.</p>
      ) : (
        <>
          <div class="activity-filters">
            <label>
              AI tool{" "}
              <select
                class="activity-caller"
                value={caller ?? ""}
                onChange={(event) => setCaller((event.currentTarget as HTMLSelectElement).value || null)}
              >
                <option value="">All AI tools</option>
                {callers.map((c) => (
                  <option key={c.key} value={c.key}>
                    {c.display}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Call{" "}
              <select
                class="activity-tool"
                value={tool ?? ""}
                onChange={(event) => setTool((event.currentTarget as HTMLSelectElement).value || null)}
              >
                <option value="">All calls</option>
                {tools.map((t) => (
                  <option key={t} value={t}>
                    {t}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Outcome{" "}
              <select
                class="activity-outcome"
                value={outcome ?? ""}
                onChange={(event) => setOutcome(((event.currentTarget as HTMLSelectElement).value || null) as Outcome | null)}
              >
                <option value="">All outcomes</option>
                {outcomes.map((o) => (
                  <option key={o} value={o}>
                    {outcomeLabel[o]}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" class="activity-clear" onClick={props.onClear}>
              Clear activity
            </button>
          </div>
          {shown.length === 0 ? (
            <p class="empty">No calls match these filters.</p>
          ) : (
            <ol class="activity-list">
              {shown.map((entry) => (
                <Row
                  key={entry.id}
                  entry={entry}
                  open={open === entry.id}
                  onToggle={() => setOpen(open === entry.id ? null : entry.id)}
                  grant={currentGrant(entry, props.grants)}
                  formatTime={props.formatTime}
                  formatCallTime={props.formatCallTime}
                  onRevoke={props.onRevoke}
                />
              ))}
            </ol>
          )}
        </>
      )}
    </section>
  );
}

/** The grant a row's call went through, as it stands now (it may have been revoked since). */
function currentGrant(entry: LedgerEntry, grants: Grant[]): Grant | null {
  if (!entry.grant) return null;
  const { key, userUuid } = entry.grant;
  return grants.find((g) => g.key === key && g.userUuid === userUuid) ?? null;
}

function Row(props: {
  entry: LedgerEntry;
  open: boolean;
  onToggle: () => void;
  grant: Grant | null;
  formatTime: (iso: string) => string;
  formatCallTime: (iso: string) => string;
  onRevoke: (grant: Grant) => void;
}) {
  const { entry, grant } = props;
  const details = "activity-" + entry.id;
  return (
    <li class={"activity-entry " + entry.outcome} data-entry={entry.id} data-tool-name={entry.tool} data-outcome={entry.outcome}>
      <button type="button" class="activity-row" aria-expanded={props.open} aria-controls={details} onClick={props.onToggle}>
        <time dateTime={entry.at}>{props.formatCallTime(entry.at)}</time>
        <strong>{entry.display}</strong>
        <code>{entry.tool || "unnamed"}</code>
        <span class="muted">{entryLine(entry)}</span>
      </button>
      {props.open ? (
        <div class="activity-details" id={details}>
          <dl>
            <dt>Tool</dt>
            <dd>
              {entry.display} <span class="muted">({entry.key})</span>
            </dd>
            {entry.program ? (
              <>
                <dt>Program</dt>
                <dd>
                  <code class="activity-program">{entry.program}</code>
                </dd>
              </>
            ) : null}
            <dt>Arguments</dt>
            <dd>
              <pre class="activity-arguments">{argumentsText(entry.arguments)}</pre>
            </dd>
            {entry.text !== null ? (
              <>
                <dt>{entry.outcome === "refused" ? "Refused" : "Failed"}</dt>
                <dd class="activity-text">{entry.text}</dd>
              </>
            ) : null}
            <dt>Grant</dt>
            <dd class="activity-grant">
              {grant ? (
                <>
                  <span>{grantLine(grant, props.formatTime)}</span>{" "}
                  <button type="button" class="activity-revoke" onClick={() => props.onRevoke(grant)}>
                    Revoke
                  </button>
                </>
              ) : entry.grant ? (
                <span class="muted">Revoked since; the tool’s next call asks again.</span>
              ) : (
                <span class="muted">None: no grant let this call through.</span>
              )}
            </dd>
          </dl>
        </div>
      ) : null}
    </li>
  );
}
