// Settings → Computer use: whether AI tools may see this screen and act on it, and which
// of the allowed tools may. Switching off, or taking a tool off the list, stops the
// actions already on their way (the service moves the settings epoch forward).
import { useEffect, useState } from "preact/hooks";
import type { ToolService } from "./client";
import { displayName } from "./grants";
import { texts } from "./state";
import { useWatched } from "../store";
import "./mcp.css";

export function ComputerUseSettings({ service }: { service: ToolService }) {
  // What shows is read from the service as the view draws, so every change draws it again.
  useWatched(service);
  const [platform, setPlatform] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    let live = true;
    service.hostPlatform().then((p) => live && setPlatform(p));
    return () => {
      live = false;
    };
  }, [service]);

  const person = service.currentPerson();
  if (!person) {
    return (
      <section class="computer-use" aria-labelledby="computer-use-title">
        <h2 id="computer-use-title">Computer use</h2>
        <p class="empty">Sign in to change computer use.</p>
      </section>
    );
  }

  const settings = service.computerUse;
  const enabled = settings.enabled(person.uuid);
  const grants = service.grants.list(person.uuid);

  function switchTo(on: boolean) {
    if (on && !settings.confirmed(person!.uuid)) {
      setConfirming(true);
      return;
    }
    settings.setEnabled(person!.uuid, on);
  }

  return (
    <section class="computer-use" aria-labelledby="computer-use-title">
      <h2 id="computer-use-title">Computer use</h2>
      <p>AI tools you allow here can see this computer’s screen and click, type and scroll on it, as you.</p>
      {platform !== null && platform !== "macos" && (
        <p class="notice" role="status">
          {texts.computerUnavailable} Your choices are kept for when it is.
        </p>
      )}

      <label>
        <input
          type="checkbox"
          checked={enabled}
          onChange={(event) => switchTo((event.currentTarget as HTMLInputElement).checked)}
        />{" "}
        Let AI tools use this computer
      </label>

      {confirming && (
        <div class="notice" role="alertdialog" aria-labelledby="computer-use-confirm">
          <p id="computer-use-confirm">
            Turn on computer use? An AI tool you turn it on for can see everything on your screen and act in any program as
            you. Turning it off stops actions on their way.
          </p>
          <div class="mcp-actions">
            <button type="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button
              type="button"
              class="primary"
              onClick={() => {
                settings.confirm(person.uuid);
                settings.setEnabled(person.uuid, true);
                setConfirming(false);
              }}
            >
              Turn on
            </button>
          </div>
        </div>
      )}

      <h3>Tools that may use this computer</h3>
      {grants.length === 0 ? (
        <p class="empty">
          No AI tool is allowed yet. A tool asks the first time it calls Tessavel; allow it there, then turn it on here.
        </p>
      ) : (
        <ul>
          {grants.map((grant) => (
            <li key={grant.key}>
              <label>
                <input
                  type="checkbox"
                  checked={settings.toolAllowed(person.uuid, grant.key)}
                  disabled={!enabled}
                  onChange={(event) =>
                    (event.currentTarget as HTMLInputElement).checked
                      ? settings.allowTool(person.uuid, grant.key)
                      : settings.disallowTool(person.uuid, grant.key)
                  }
                />{" "}
                {displayName(grant.client)}
              </label>{" "}
              <span class="mcp-muted">
                as {grant.email || "you"} in {grant.orgName || "an organization"}
              </span>
            </li>
          ))}
        </ul>
      )}

      <button type="button" onClick={() => settings.interrupt()} disabled={!enabled}>
        Stop actions on their way
      </button>
    </section>
  );
}
