// The updates panel in Settings and the offer that shows over the window.
import { updates, type Updates } from "./client";
import { useWatched } from "../store";
import { busy, progressShare, texts, type UpdatesState } from "./state";
import "./updates.css";

const useUpdates = (source: Updates): UpdatesState => useWatched(source, () => source.state());

function Notes({ notes }: { notes: string }) {
  if (notes.trim() === "") return null;
  // Shown as text, never as markup: the notes come from the release server.
  return <p class="update-notes">{notes}</p>;
}

/** What the updater is doing, and the one next step the person can take. */
function Progress({ state, source }: { state: UpdatesState; source: Updates }) {
  const phase = state.phase;
  switch (phase.kind) {
    case "idle":
      return null;
    case "checking":
      return <p class="loading">Checking for updates…</p>;
    case "current":
      return <p>{texts.upToDate}</p>;
    case "available":
      return (
        <div class="update-release">
          <p>
            Version <strong>{phase.release.version}</strong> is available.
          </p>
          <Notes notes={phase.release.notes} />
          <div class="actions">
            <button type="button" class="primary" onClick={() => void source.install()}>
              Install update
            </button>
            <button type="button" onClick={() => source.later()}>
              Later
            </button>
          </div>
        </div>
      );
    case "downloading": {
      const share = progressShare(phase);
      return (
        <div class="update-release">
          <p>Downloading version {phase.release.version}…</p>
          <progress max={1} value={share ?? undefined} aria-label="Download progress" />
        </div>
      );
    }
    case "installing":
      return <p class="loading">Installing version {phase.release.version}…</p>;
    case "installed":
      return (
        <div class="update-release">
          <p>Version {phase.release.version} is installed. It runs after a restart.</p>
          <div class="actions">
            <button type="button" class="primary" onClick={() => void source.restart()}>
              Restart now
            </button>
            <button type="button" onClick={() => source.later()}>
              Later
            </button>
          </div>
        </div>
      );
    case "failed":
      return (
        <p class="error" role="alert">
          {phase.message}
        </p>
      );
  }
}

/** Settings → Updates. */
export function UpdatesPanel({ source = updates }: { source?: Updates }) {
  const state = useUpdates(source);
  const managed = state.status?.system_managed === true;
  return (
    <section class="updates" aria-label="Updates">
      <p class="update-version">
        Version <strong>{state.status?.current_version ?? "…"}</strong>
      </p>
      {managed ? (
        <p>{texts.systemManaged}</p>
      ) : (
        <>
          <button type="button" disabled={busy(state)} onClick={() => void source.check("person")}>
            Check for updates
          </button>
          <Progress state={state} source={source} />
        </>
      )}
    </section>
  );
}

/** The offer over whatever screen is open, after a check found a release. */
export function UpdateOffer({ source = updates }: { source?: Updates }) {
  const state = useUpdates(source);
  if (!state.offerOpen || state.phase.kind === "idle") return null;
  return (
    <div class="update-offer" role="dialog" aria-label="Software update">
      <h2>Software update</h2>
      <Progress state={state} source={source} />
      {!busy(state) && state.phase.kind !== "available" && state.phase.kind !== "installed" && (
        <div class="actions">
          <button type="button" onClick={() => source.later()}>
            Close
          </button>
        </div>
      )}
    </div>
  );
}

/** The panel as Settings mounts it. */
export function UpdatesPart() {
  return <UpdatesPanel />;
}
