// Starting a session: the agents this computer can run, and the form that starts one
// in a folder, possibly from a kept session's engine, folder and prompt.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { Engine } from "./state";
import { ownEntry } from "../own";
import { folderName, useAgents } from "./coding_context";

const launchers: Record<string, string> = { "claude-code": "npx (Node.js)", codex: "npx (Node.js)", cursor: "cursor-agent" };

/** Why an engine cannot be started here, or null when it can. */
export function engineProblem(engine: Engine): string | null {
  if (!engine.installed) return `${engine.label} isn’t installed on this computer.`;
  if (!engine.launchable) return `${engine.label} needs ${ownEntry(launchers, engine.id) ?? "its launcher"}, which isn’t installed on this computer.`;
  return null;
}

/** What a new session starts with: from a kept session, its engine, folder and last prompt. */
export interface Preset {
  engineId?: string;
  folder?: string;
  prompt?: string;
}

export function EngineList({ engines }: { engines: Engine[] }) {
  return (
    <section class="engines" aria-label="Agents on this computer">
      <h2>Agents on this computer</h2>
      {engines.length === 0 ? (
        <p class="muted small">No coding agents found. They run only in the desktop program.</p>
      ) : (
        <ul>
          {engines.map((e) => {
            const problem = engineProblem(e);
            return (
              <li key={e.id} class={problem ? "engine unavailable" : "engine"}>
                <strong>{e.label}</strong> <span class="small">{problem ?? "Ready to start"}</span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function NewSession({
  preset,
  engines,
  onCancel,
  onStarted,
}: {
  preset: Preset;
  engines: Engine[];
  onCancel: () => void;
  onStarted: (handle: string) => void;
}) {
  const agents = useAgents();
  const usable = engines.filter((e) => engineProblem(e) === null);
  const preferred = () => usable.find((e) => e.id === preset.engineId)?.id ?? usable[0]?.id ?? "";
  const [engineId, setEngineId] = useState(preferred);
  const recent = useMemo(() => agents.recentFolders(), []);
  const [folder, setFolder] = useState(preset.folder ?? recent[0] ?? "");
  const [prompt, setPrompt] = useState(preset.prompt ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!engineId && usable[0]) setEngineId(preferred());
  }, [engines]);

  async function choose() {
    setError(null);
    try {
      const chosen = await agents.chooseFolder();
      if (chosen) setFolder(chosen);
    } catch (e) {
      setError(`Couldn’t open the folder dialog: ${e instanceof Error ? e.message : String(e)}`);
    }
  }

  async function start(event: Event) {
    event.preventDefault();
    const engine = engines.find((e) => e.id === engineId);
    if (!engine || !folder) return;
    setBusy(true);
    setError(null);
    try {
      const handle = await agents.start(engine, folder);
      onStarted(handle);
      const text = prompt.trim();
      if (text && agents.session(handle)?.status === "ready") agents.prompt(handle, text);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="new-session" onSubmit={start} aria-label="New session">
      <h2>New session</h2>
      {usable.length === 0 && (
        <p class="notice notice-warning">
          {engines.length === 0 ? "No coding agents are available here." : "None of the agents can start on this computer yet; see why on the left."}
        </p>
      )}
      <label>
        Agent
        <select value={engineId} onChange={(e) => setEngineId((e.target as HTMLSelectElement).value)} name="engine">
          {engines.map((e) => (
            <option key={e.id} value={e.id} disabled={engineProblem(e) !== null}>
              {e.label}
              {engineProblem(e) ? " (unavailable)" : ""}
            </option>
          ))}
        </select>
      </label>
      <div class="field">
        <span>Folder</span>
        <div class="folder-row">
          <code class="folder" title={folder}>
            {folder || "No folder chosen"}
          </code>
          <button type="button" onClick={choose} name="choose-folder">
            Choose folder…
          </button>
        </div>
        {recent.length > 0 && (
          <div class="recent" aria-label="Recent folders">
            {recent.map((f) => (
              <button type="button" class={f === folder ? "chip active" : "chip"} key={f} title={f} onClick={() => setFolder(f)}>
                {folderName(f)}
              </button>
            ))}
          </div>
        )}
      </div>
      <label>
        First prompt (optional)
        <textarea rows={4} value={prompt} name="first-prompt" onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)} />
      </label>
      {error && (
        <p class="notice notice-danger" role="alert">
          {error}
        </p>
      )}
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || !folder || !engineId}>
          {busy ? "Starting…" : "Start"}
        </button>
        <button type="button" onClick={onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}
