// Connections: the outside services the organization's workflows use. Reconnecting opens
// the service's own page in the browser; the list looks again while that is open, and
// whenever the window comes back to the front.
import { useEffect, useState } from "preact/hooks";
import type { Connection } from "../cloud/api";
import { useCloudQuery } from "../cloud/use_query";
import { canManage } from "../organization/state";
import { useSession } from "../session";
import { ConfirmDialog, type Question } from "../ui/confirm";
import { formatWhen, QueryView } from "../ui/query_view";
import { disconnect, listConnections, loadConnections, reconnect } from "./client";
import { kindNames, ordered, reconnectLabel, statusNames, stillWaiting, withConnection, type ConnectionsData } from "./state";
import "../decisions/sections.css";
import "../organization/organization.css";

/** How often the list is read again while a connection page is open in the browser. */
const waitingPollMs = 2000;
/** A connection page is valid for ten minutes; after that nothing more can come of it. */
const waitingLimitMs = 10 * 60 * 1000;

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function ConnectionsScreen() {
  const { cloud } = useSession();
  const [query, retry] = useCloudQuery(cloud, loadConnections);
  return (
    <div class="section-screen connections-screen">
      <h1>Connections</h1>
      <QueryView query={query} retry={retry} what="the connections">
        {(data) => <Loaded data={data} />}
      </QueryView>
    </div>
  );
}

function Loaded({ data }: { data: ConnectionsData }) {
  const { cloud } = useSession();
  const [connections, setConnections] = useState<Connection[]>(data.connections);
  const [waiting, setWaiting] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [question, setQuestion] = useState<Question | null>(null);
  useEffect(() => setConnections(data.connections), [data]);
  const manager = canManage(data.role);

  async function refresh() {
    if (!cloud) return;
    try {
      const fresh = await listConnections(cloud);
      setConnections(fresh);
      setWaiting((current) => stillWaiting(current, fresh));
    } catch (failure) {
      setError(message(failure));
    }
  }

  // Back from the browser: the window regains the focus.
  useEffect(() => {
    const onFocus = () => void refresh();
    const onVisible = () => document.visibilityState === "visible" && void refresh();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [cloud]);

  const anyWaiting = waiting.size > 0;
  useEffect(() => {
    if (!anyWaiting) return;
    const timer = setInterval(() => void refresh(), waitingPollMs);
    const limit = setTimeout(() => setWaiting(new Set()), waitingLimitMs);
    return () => {
      clearInterval(timer);
      clearTimeout(limit);
    };
  }, [anyWaiting, cloud]);

  async function startReconnect(connection: Connection) {
    if (!cloud) return;
    setError(null);
    try {
      await reconnect(cloud, connection.connection_uuid);
      setWaiting((current) => new Set(current).add(connection.connection_uuid));
    } catch (failure) {
      setError(message(failure));
    }
  }

  function askDisconnect(connection: Connection) {
    setQuestion({
      text: `Disconnect ${connection.name} (${connection.account})? Workflows that use it stop reaching it until it is connected again.`,
      verb: "Disconnect",
      run: () => {
        if (!cloud) return;
        setError(null);
        disconnect(cloud, connection.connection_uuid).then(
          (updated) => setConnections((current) => withConnection(current, updated)),
          (failure) => setError(message(failure)),
        );
      },
    });
  }

  return (
    <>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {!manager && <p class="muted">Only the organization’s owners and admins can connect or disconnect services.</p>}
      {connections.length === 0 ? (
        <p class="empty">This organization’s workflows are not connected to any service yet.</p>
      ) : (
        <table class="org-table" aria-label="Connections">
          <thead>
            <tr>
              <th>Service</th>
              <th>Account</th>
              <th>Status</th>
              <th>Last worked</th>
              {manager && (
                <th>
                  <span class="visually-hidden">Actions</span>
                </th>
              )}
            </tr>
          </thead>
          <tbody>
            {ordered(connections).map((connection) => (
              <tr key={connection.connection_uuid} data-connection={connection.connection_uuid}>
                <td>
                  <strong>{connection.name}</strong>
                  <span class="muted small"> · {kindNames[connection.kind] ?? connection.kind}</span>
                </td>
                <td>{connection.account}</td>
                <td>
                  <span class={`connection-status ${connection.status}`} data-status={connection.status}>
                    {statusNames[connection.status] ?? connection.status}
                  </span>
                  {waiting.has(connection.connection_uuid) && <span class="muted small"> · finish in your browser</span>}
                </td>
                <td>{connection.last_success_at ? formatWhen(connection.last_success_at) : <span class="muted">Never</span>}</td>
                {manager && (
                  <td class="actions">
                    <button type="button" data-action="reconnect" onClick={() => void startReconnect(connection)}>
                      {reconnectLabel(connection)}
                    </button>{" "}
                    {connection.status !== "disconnected" && (
                      <button type="button" data-action="disconnect" onClick={() => askDisconnect(connection)}>
                        Disconnect
                      </button>
                    )}
                  </td>
                )}
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {question && <ConfirmDialog question={question} onClose={() => setQuestion(null)} />}
    </>
  );
}
