// General preferences as the host and the page apply them: the window's theme, starting
// at sign-in (the host's autostart entry, which starts the program hidden in the tray)
// and the notifications every feature shows through `notifyPerson`.
import { invoke } from "../host";
import { readText, writeText } from "../storage";
import "./commands";
import { notificationsKey, parseNotifications, parseTheme, themeKey, windowTheme, type ThemeChoice } from "./state";

const stored = (key: string): string | null => readText(key);

// A full or disabled storage loses the choice at the next start, nothing else.
const store = (key: string, value: string): void => void writeText(key, value);

export function themeChoice(): ThemeChoice {
  return parseTheme(stored(themeKey));
}

/**
 * Applies a theme to the page at once and to the window's frame through the host. With
 * "system" the page follows the desktop's preference, which the host restores.
 */
export async function applyTheme(choice: ThemeChoice): Promise<void> {
  const root = document.documentElement;
  if (choice === "system") delete root.dataset.theme;
  else root.dataset.theme = choice;
  await invoke("window_set_theme", { theme: windowTheme(choice) });
}

export async function chooseTheme(choice: ThemeChoice): Promise<void> {
  store(themeKey, choice);
  await applyTheme(choice);
}

export function notificationsOn(): boolean {
  return parseNotifications(stored(notificationsKey));
}

export function setNotificationsOn(on: boolean): void {
  store(notificationsKey, on ? "on" : "off");
}

/**
 * Shows a desktop notification unless the person turned them off; what it is about still
 * counts in the tray. Failures are the notification service's and change nothing here.
 */
export function notifyPerson(notification: { id: string; title: string; body: string }): void {
  if (!notificationsOn()) return;
  invoke("notify", notification).catch(() => {});
}

export function startsAtLogin(): Promise<boolean> {
  return invoke("autostart_is_enabled", {});
}

export async function setStartsAtLogin(on: boolean): Promise<void> {
  await invoke(on ? "autostart_enable" : "autostart_disable", {});
}
