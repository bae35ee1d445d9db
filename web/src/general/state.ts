// The person's general preferences, kept in the window's storage: the theme and whether
// the program shows notifications. Pure: reading a stored value and what a choice means
// for the window.

export type ThemeChoice = "system" | "light" | "dark";

export const themeKey = "quorvan.settings.theme";
export const notificationsKey = "quorvan.settings.notifications";

export const themeChoices: { value: ThemeChoice; label: string }[] = [
  { value: "system", label: "Follow the system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

/** A stored theme, or the system's for anything else. */
export function parseTheme(stored: string | null): ThemeChoice {
  return stored === "light" || stored === "dark" ? stored : "system";
}

/** Notifications are on unless they were turned off. */
export function parseNotifications(stored: string | null): boolean {
  return stored !== "off";
}

/** What the host's window is asked for: a fixed theme, or null to follow the desktop. */
export function windowTheme(choice: ThemeChoice): "light" | "dark" | null {
  return choice === "system" ? null : choice;
}
