// Settings → About: the version, the deployment the program talks to, the log folder,
// and the licences of the third-party components it ships.
import { useEffect, useState } from "preact/hooks";
import { loadAbout, loadNotice, openLogFolder } from "./client";
import { deploymentText, parseNotice, type Notice, type NoticeComponent } from "./state";
import "../general/general.css";

type Load<T> = { state: "loading" } | { state: "ready"; data: T } | { state: "failed"; message: string };

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

function useLoad<T>(load: () => Promise<T>): [Load<T>, () => void] {
  const [value, setValue] = useState<Load<T>>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let current = true;
    setValue({ state: "loading" });
    load().then(
      (data) => current && setValue({ state: "ready", data }),
      (error) => current && setValue({ state: "failed", message: message(error) }),
    );
    return () => {
      current = false;
    };
  }, [attempt]);
  return [value, () => setAttempt((n) => n + 1)];
}

export function AboutPart() {
  const [about, retryAbout] = useLoad(loadAbout);
  const [notice, retryNotice] = useLoad(() => loadNotice().then(parseNotice));
  const [openError, setOpenError] = useState<string | null>(null);

  return (
    <div class="about-settings">
      <section aria-labelledby="program-title">
        <h2 id="program-title">Tessavel Quorvan</h2>
        {about.state === "loading" && <p class="muted">Loading…</p>}
        {about.state === "failed" && <Failed what="the program’s details" message={about.message} retry={retryAbout} />}
        {about.state === "ready" && (
          <dl class="about-facts">
            <dt>Version</dt>
            <dd data-field="version">{about.data.app.version}</dd>
            <dt>Deployment</dt>
            <dd data-field="deployment">{deploymentText(about.data.cloud.cloud_api_base_url)}</dd>
            <dt>Logs</dt>
            <dd>
              {about.data.app.log_folder === null ? (
                <span class="muted">This computer has no data folder for logs.</span>
              ) : (
                <>
                  <code data-field="log-folder">{about.data.app.log_folder}</code>{" "}
                  <button
                    type="button"
                    data-action="open-logs"
                    onClick={() => {
                      setOpenError(null);
                      openLogFolder(about.data.app.log_folder!).catch((error) => setOpenError(message(error)));
                    }}
                  >
                    Open the log folder
                  </button>
                  {openError && (
                    <p class="error" role="alert">
                      {openError}
                    </p>
                  )}
                </>
              )}
            </dd>
          </dl>
        )}
      </section>

      <section aria-labelledby="licences-title">
        <h2 id="licences-title">Third-party licences</h2>
        {notice.state === "loading" && <p class="muted">Loading the licences…</p>}
        {notice.state === "failed" && <Failed what="the licences" message={notice.message} retry={retryNotice} />}
        {notice.state === "ready" && <Licences notice={notice.data} />}
      </section>
    </div>
  );
}

function Licences({ notice }: { notice: Notice }) {
  if (notice.components.length === 0) return <p class="empty">This build lists no third-party components.</p>;
  return (
    <>
      <p class="muted">{notice.intro}</p>
      <ul class="licences" aria-label="Third-party components">
        {notice.components.map((component) => (
          <Licence key={component.name} component={component} />
        ))}
      </ul>
    </>
  );
}

// A component's text is put on the page only once it is opened: some are hundreds of
// kilobytes long.
function Licence({ component }: { component: NoticeComponent }) {
  const [open, setOpen] = useState(false);
  return (
    <li data-component={component.name}>
      <details onToggle={(event) => setOpen(event.currentTarget.open)}>
        <summary>
          <strong>{component.name}</strong> {component.version} <span class="muted">· {component.kind}</span>
        </summary>
        {open && <pre class="licence-text">{component.text}</pre>}
      </details>
    </li>
  );
}

function Failed(props: { what: string; message: string; retry: () => void }) {
  return (
    <div class="error" role="alert">
      <p>
        Couldn’t load {props.what}. {props.message}
      </p>
      <button type="button" onClick={props.retry}>
        Retry
      </button>
    </div>
  );
}
