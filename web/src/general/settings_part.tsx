// Settings → General: start at sign-in, notifications, and the theme.
import { useEffect, useState } from "preact/hooks";
import { chooseTheme, notificationsOn, setNotificationsOn, setStartsAtLogin, startsAtLogin, themeChoice } from "./client";
import { themeChoices, type ThemeChoice } from "./state";
import "./general.css";

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

type Autostart = { state: "loading" } | { state: "ready"; on: boolean; busy: boolean } | { state: "failed"; message: string };

export function GeneralPart() {
  const [autostart, setAutostart] = useState<Autostart>({ state: "loading" });
  const [autostartError, setAutostartError] = useState<string | null>(null);
  const [notifications, setNotifications] = useState(notificationsOn);
  const [theme, setTheme] = useState<ThemeChoice>(themeChoice);
  const [themeError, setThemeError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    setAutostart({ state: "loading" });
    startsAtLogin().then(
      (on) => current && setAutostart({ state: "ready", on, busy: false }),
      (error) => current && setAutostart({ state: "failed", message: message(error) }),
    );
    return () => {
      current = false;
    };
  }, [attempt]);

  async function toggleAutostart(on: boolean) {
    if (autostart.state !== "ready") return;
    setAutostartError(null);
    setAutostart({ state: "ready", on: autostart.on, busy: true });
    try {
      await setStartsAtLogin(on);
      setAutostart({ state: "ready", on: await startsAtLogin(), busy: false });
    } catch (error) {
      setAutostart({ state: "ready", on: autostart.on, busy: false });
      setAutostartError(message(error));
    }
  }

  function pickTheme(choice: ThemeChoice) {
    setTheme(choice);
    setThemeError(null);
    chooseTheme(choice).catch((error) => setThemeError(`The window’s frame could not follow: ${message(error)}`));
  }

  return (
    <div class="general-settings">
      <section aria-labelledby="startup-title">
        <h2 id="startup-title">Start-up</h2>
        {autostart.state === "loading" && <p class="muted">Looking at the start-up setting…</p>}
        {autostart.state === "failed" && (
          <div class="error" role="alert">
            <p>The start-up setting could not be read. {autostart.message}</p>
            <button type="button" onClick={() => setAttempt((n) => n + 1)}>
              Retry
            </button>
          </div>
        )}
        {autostart.state === "ready" && (
          <label class="setting">
            <input
              type="checkbox"
              name="autostart"
              checked={autostart.on}
              disabled={autostart.busy}
              onChange={(event) => void toggleAutostart(event.currentTarget.checked)}
            />
            <span>
              Start Tessavel Quorvan when I sign in
              <span class="muted hint">It starts in the background, with its icon in the tray.</span>
            </span>
          </label>
        )}
        {autostartError && (
          <p class="error" role="alert">
            {autostartError}
          </p>
        )}
      </section>

      <section aria-labelledby="notifications-title">
        <h2 id="notifications-title">Notifications</h2>
        <label class="setting">
          <input
            type="checkbox"
            name="notifications"
            checked={notifications}
            onChange={(event) => {
              const on = event.currentTarget.checked;
              setNotificationsOn(on);
              setNotifications(on);
            }}
          />
          <span>
            Show desktop notifications
            <span class="muted hint">When they are off, what waits for you is still counted on the tray icon.</span>
          </span>
        </label>
      </section>

      <section aria-labelledby="theme-title">
        <h2 id="theme-title">Theme</h2>
        <div role="radiogroup" aria-labelledby="theme-title" class="theme-choices">
          {themeChoices.map((choice) => (
            <label class="setting" key={choice.value}>
              <input type="radio" name="theme" value={choice.value} checked={theme === choice.value} onChange={() => pickTheme(choice.value)} />
              <span>{choice.label}</span>
            </label>
          ))}
        </div>
        {themeError && (
          <p class="error" role="alert">
            {themeError}
          </p>
        )}
      </section>
    </div>
  );
}
