// The Coding screen: the agents this computer can run, a form that starts one in a
// folder, the sessions of this run and those kept from earlier ones, and the chosen
// session's transcript with its prompt box and the prompts waiting their turn.
import { useEffect, useMemo, useState } from "preact/hooks";
import "./agents.css";
import { lastPrompt } from "./history";
import { useAgentState, useAgents } from "./coding_context";
import { EngineList, NewSession, type Preset } from "./new_session";
import { PastSessionView } from "./past_session";
import { PastList, SessionList } from "./session_lists";
import { SessionView } from "./session_view";

type Selection = { kind: "live" | "past"; id: string } | null;

export default function CodingScreen() {
  const agents = useAgents();
  const state = useAgentState();
  const [selected, setSelected] = useState<Selection>(null);
  const [starting, setStarting] = useState<Preset | null>(null);

  useEffect(() => {
    agents.loadEngines();
    agents.loadHistory();
  }, []);

  const liveHandles = useMemo(() => new Set(state.sessions.map((s) => s.handle)), [state.sessions]);
  const past = useMemo(() => (state.past ?? []).filter((s) => !liveHandles.has(s.id)), [state.past, liveHandles]);
  const pastSession = selected?.kind === "past" ? past.find((s) => s.id === selected.id) : undefined;
  const session =
    selected?.kind === "past"
      ? undefined
      : (state.sessions.find((s) => s.handle === selected?.id) ?? (starting || pastSession ? undefined : state.sessions[0]));
  const pick = (selection: Selection) => {
    setSelected(selection);
    setStarting(null);
  };
  return (
    <div class="coding">
      <aside class="coding-side">
        <header class="coding-head">
          <h1>Coding</h1>
          <button type="button" class="primary" onClick={() => setStarting({})} disabled={starting !== null}>
            New session
          </button>
        </header>
        <SessionList sessions={state.sessions} current={session?.handle ?? null} onPick={(id) => pick({ kind: "live", id })} />
        <PastList
          past={state.past === null ? null : past}
          problem={state.historyProblem}
          current={pastSession?.id ?? null}
          onPick={(id) => pick({ kind: "past", id })}
        />
        <EngineList engines={state.engines} />
      </aside>
      <section class="coding-main">
        {starting ? (
          <NewSession
            key={JSON.stringify(starting)}
            preset={starting}
            engines={state.engines}
            onCancel={() => setStarting(null)}
            onStarted={(handle) => pick({ kind: "live", id: handle })}
          />
        ) : pastSession ? (
          <PastSessionView
            key={pastSession.id}
            saved={pastSession}
            onNewHere={(prompt) => setStarting({ engineId: pastSession.engine.id, folder: pastSession.cwd, prompt: prompt ?? lastPrompt(pastSession) })}
            onDeleted={() => setSelected(null)}
          />
        ) : session ? (
          <SessionView key={session.handle} session={session} />
        ) : (
          <div class="empty-state">
            <h2>No coding sessions yet</h2>
            <p>Start an agent in a folder of yours; its work shows here as it happens, and stays here after the program restarts.</p>
            <button type="button" class="primary" onClick={() => setStarting({})}>
              New session
            </button>
          </div>
        )}
      </section>
    </div>
  );
}
