// Runners → This computer: the five setup steps, each with what can be done next.
import "../aitools/aitools.css";
import "./runner.css";
import { useEffect, useState } from "preact/hooks";
import { useWatched } from "../store";
import type { RunnerClient } from "./client";
import {
  canChangeResources,
  clamp,
  clampSessions,
  cleanText,
  imageFieldValue,
  limits,
  steps,
  texts,
  vmForm,
  type RunnerState,
  type Step,
} from "./state";

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const formatDate = (iso: string) => {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : dateFormat.format(date);
};

export interface RunnersPageProps {
  client: RunnerClient;
  platform: string | null;
  arch: string | null;
  /** Asks the person for an image archive; null when they cancel. */
  chooseArchive: () => Promise<string | null>;
}

export function RunnersPage({ client, platform, arch, chooseArchive }: RunnersPageProps) {
  const state: RunnerState = useWatched(client, () => client.state);
  const [confirming, setConfirming] = useState<null | { question: string; verb: string; run: () => void }>(null);
  const [logs, setLogs] = useState<{ which: string; text: string } | null>(null);

  const shown = steps(state, { platform, arch, formatDate });
  const busy = state.busy !== null;

  async function showLogs(which: "vm" | "runner") {
    try {
      const text = await client.logs(which);
      setLogs({ which, text: text.trim() === "" ? "Nothing logged yet." : text });
    } catch (error) {
      setLogs({ which, text: cleanText(error instanceof Error ? error.message : String(error)) });
    }
  }

  return (
    <section class="runners">
      <h1>This computer</h1>
      {!state.loaded ? <p class="loading">Looking at this computer…</p> : null}
      {state.busy ? (
        <div class="busy" role="status">
          <strong>{state.busy}…</strong>
          {state.progress.length > 0 ? (
            <pre class="progress">{state.progress.map(cleanText).join("\n")}</pre>
          ) : null}
        </div>
      ) : null}
      {state.error ? (
        <p class="error" role="alert">
          {cleanText(state.error)}
        </p>
      ) : null}
      {!state.busy && state.progress.length > 0 ? <pre class="progress">{state.progress.map(cleanText).join("\n")}</pre> : null}

      <ol class="steps">
        {shown.map((step) => (
          <li key={step.id} class={"step " + step.state} data-step={step.id} data-state={step.state}>
            <div class="step-head">
              <span class="badge">{badge(step)}</span>
              <strong>{step.label}</strong>
            </div>
            <div class="detail">{step.detail}</div>
            <StepActions
              step={step}
              state={state}
              client={client}
              busy={busy}
              chooseArchive={chooseArchive}
              confirm={(question, verb, run) => setConfirming({ question, verb, run })}
            />
          </li>
        ))}
      </ol>

      <div class="logs-buttons">
        <button type="button" onClick={() => void showLogs("vm")}>
          VM log
        </button>
        <button type="button" onClick={() => void showLogs("runner")} disabled={state.info?.vm?.status !== "Running"}>
          Runner log
        </button>
      </div>
      {logs ? (
        <div class="logs">
          <div class="logs-head">
            <strong>{logs.which === "vm" ? "VM log" : "Runner log"}</strong>
            <button type="button" onClick={() => setLogs(null)}>
              Close
            </button>
          </div>
          <pre>{logs.text}</pre>
        </div>
      ) : null}

      {confirming ? (
        <div class="dialog-backdrop">
          <div class="dialog" role="alertdialog" aria-modal="true" onKeyDown={(e) => e.key === "Escape" && setConfirming(null)}>
            <p>{confirming.question}</p>
            <div class="buttons">
              <button type="button" onClick={() => setConfirming(null)}>
                Cancel
              </button>
              <button
                type="button"
                class="primary danger"
                ref={(el) => el?.focus()}
                onClick={() => {
                  confirming.run();
                  setConfirming(null);
                }}
              >
                {confirming.verb}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </section>
  );
}

const badge = (step: Step) => ({ done: "✓", todo: "○", working: "…", blocked: "!" })[step.state];

interface StepActionsProps {
  step: Step;
  state: RunnerState;
  client: RunnerClient;
  busy: boolean;
  chooseArchive: () => Promise<string | null>;
  confirm: (question: string, verb: string, run: () => void) => void;
}

function StepActions(props: StepActionsProps) {
  switch (props.step.id) {
    case "support":
      return props.step.state === "todo" ? (
        <div class="actions">
          <button type="button" data-action="install" disabled={props.busy} onClick={() => void props.client.installVmSupport()}>
            Install
          </button>
        </div>
      ) : null;
    case "vm":
      return <VmActions {...props} />;
    case "image":
      return <ImageActions {...props} />;
    case "connection":
      return <ConnectionActions {...props} />;
    case "runner":
      return <RunnerActions {...props} />;
  }
}

function NumberField(props: { label: string; name: string; value: number; range: { min: number; max: number }; disabled?: boolean; onChange: (value: number) => void }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        type="number"
        name={props.name}
        min={props.range.min}
        max={props.range.max}
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onChange(clamp(Number((e.target as HTMLInputElement).value), props.range))}
      />
    </label>
  );
}

function VmActions({ state, client, busy, confirm }: StepActionsProps) {
  const vm = state.info?.vm ?? null;
  const [form, setForm] = useState(() => vmForm(vm));
  const [touched, setTouched] = useState(false);
  useEffect(() => {
    if (!touched) setForm(vmForm(vm));
  }, [vm?.cpus, vm?.memory_bytes, vm?.disk_bytes]);
  if (!state.info?.limactl) return null;
  const change = (patch: Partial<typeof form>) => {
    setTouched(true);
    setForm({ ...form, ...patch });
  };
  const editable = !vm || canChangeResources(state);
  const fields = (
    <div class="fields">
      <NumberField label="CPUs" name="cpus" value={form.cpus} range={limits.cpus} disabled={!editable} onChange={(cpus) => change({ cpus })} />
      <NumberField label="Memory (GB)" name="memory" value={form.memoryGb} range={limits.memoryGb} disabled={!editable} onChange={(memoryGb) => change({ memoryGb })} />
      <NumberField label="Disk (GB)" name="disk" value={form.diskGb} range={limits.diskGb} disabled={!editable} onChange={(diskGb) => change({ diskGb })} />
    </div>
  );
  if (!vm) {
    return (
      <div class="actions">
        {fields}
        <button type="button" data-action="create" disabled={busy} onClick={() => void client.createVm(form.cpus, form.memoryGb, form.diskGb)}>
          Create the VM
        </button>
      </div>
    );
  }
  const running = vm.status === "Running";
  return (
    <div class="actions">
      {fields}
      {!editable ? <div class="muted">Stop the VM to change its resources.</div> : null}
      {editable ? (
        <button type="button" data-action="resources" disabled={busy} onClick={() => void client.setResources(form.cpus, form.memoryGb, form.diskGb)}>
          Change resources
        </button>
      ) : null}
      {running ? (
        <button type="button" data-action="stop-vm" disabled={busy} onClick={() => void client.stopVm()}>
          Stop the VM
        </button>
      ) : (
        <button type="button" data-action="start-vm" disabled={busy} onClick={() => void client.startVm()}>
          Start the VM
        </button>
      )}
      <button type="button" data-action="delete-vm" class="danger" disabled={busy} onClick={() => confirm(texts.confirmDelete, "Delete", () => void client.deleteVm())}>
        Delete the VM
      </button>
    </div>
  );
}

function ImageActions({ state, client, busy, chooseArchive }: StepActionsProps) {
  const [field, setField] = useState(imageFieldValue(state.settings.imageRef));
  useEffect(() => setField(imageFieldValue(state.settings.imageRef)), [state.settings.imageRef]);
  if (state.info?.vm?.status !== "Running") return null;
  return (
    <div class="actions">
      <label class="field wide">
        <span>Image</span>
        <input
          type="text"
          name="image"
          value={field}
          placeholder="Tessavel’s coding image"
          onInput={(e) => setField((e.target as HTMLInputElement).value)}
        />
      </label>
      <button
        type="button"
        data-action="download"
        disabled={busy || (field.trim() === "" && state.settings.imageRef === "")}
        onClick={() => {
          const reference = field.trim() || state.settings.imageRef;
          // Saved as the image to use; the field hides it again when it is on the
          // provider's registry, also when it was the saved one already.
          setField(imageFieldValue(reference));
          void client.downloadImage(reference);
        }}
      >
        Download
      </button>
      <button
        type="button"
        data-action="load"
        disabled={busy}
        onClick={async () => {
          const path = await chooseArchive();
          if (path) void client.loadImage(path);
        }}
      >
        Load from a file…
      </button>
    </div>
  );
}

function ConnectionActions({ state, client, busy, confirm }: StepActionsProps) {
  const groups = state.groups ?? [];
  const [chosen, setChosen] = useState<string>(state.settings.groupUuid ?? "");
  const [storage, setStorage] = useState<string>("");
  useEffect(() => {
    if (state.settings.groupUuid) setChosen(state.settings.groupUuid);
    else if (!chosen && groups[0]) setChosen(groups[0].runner_group_uuid);
  }, [state.settings.groupUuid, groups.length]);
  if (!state.org) return <div class="actions muted">{texts.signInFirst}</div>;
  const connected = state.token !== null && state.settings.groupUuid !== null;
  return (
    <div class="actions">
      {state.groupsError ? <div class="error">{cleanText(state.groupsError)}</div> : null}
      {state.groups === null && !state.groupsError ? <div class="muted">Loading runner groups…</div> : null}
      {state.groups !== null && groups.length === 0 ? <div class="muted">This organization has no runner groups yet.</div> : null}
      {groups.length > 0 ? (
        <label class="field wide">
          <span>Runner group</span>
          <select name="group" value={chosen} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
            {groups.map((g) => (
              <option key={g.runner_group_uuid} value={g.runner_group_uuid}>
                {g.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {state.storages.length > 0 ? (
        <label class="field wide">
          <span>Storage for a new group</span>
          <select name="storage" value={storage} onChange={(e) => setStorage((e.target as HTMLSelectElement).value)}>
            <option value="">{texts.reuseStorage}</option>
            {state.storages.map((s) => (
              <option key={s.storage_space_uuid} value={s.storage_space_uuid}>
                {s.label?.trim() || "Tessavel storage"}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <label class="field">
        <span>Sessions at once</span>
        <input
          type="number"
          name="sessions"
          min={1}
          max={8}
          value={state.settings.maxConcurrency}
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            const value = clampSessions(Number(input.value));
            input.value = String(value);
            client.saveSettings({ maxConcurrency: value });
          }}
        />
      </label>
      <label class="check">
        <input
          type="checkbox"
          name="repositories"
          checked={state.settings.repositoryAcquisition}
          onChange={(e) => client.saveSettings({ repositoryAcquisition: (e.target as HTMLInputElement).checked })}
        />
        <span>Let the runner fetch repositories</span>
      </label>
      {groups.length > 0 || storage ? (
        <button type="button" data-action="new-group" disabled={busy} onClick={() => void client.createGroup(chosen || null, storage || null)}>
          New group…
        </button>
      ) : null}
      <button type="button" data-action="connect" disabled={busy || !chosen} onClick={() => void client.connect(chosen)}>
        {connected ? "Connect again" : "Connect"}
      </button>
      {connected ? (
        <button
          type="button"
          data-action="disconnect"
          class="danger"
          disabled={busy}
          onClick={() => confirm(texts.confirmDisconnect, "Disconnect", () => void client.disconnect())}
        >
          Disconnect
        </button>
      ) : null}
    </div>
  );
}

function RunnerActions({ state, client, busy }: StepActionsProps) {
  if (state.info?.vm?.status !== "Running") return null;
  const running = state.runner?.container === "running";
  return (
    <div class="actions">
      {running ? (
        <button type="button" data-action="stop-runner" disabled={busy} onClick={() => void client.stopRunner()}>
          Stop the runner
        </button>
      ) : (
        <button type="button" data-action="start-runner" disabled={busy} onClick={() => void client.startRunner()}>
          Start the runner
        </button>
      )}
    </div>
  );
}
