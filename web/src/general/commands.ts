// The host commands behind Settings → General and About: the window's theme, starting
// at sign-in, and what the program is.

/** What `app_info` answers: the running program and where it writes its log. */
export interface AppInfo {
  name: string;
  version: string;
  /** The folder of the log files; null when there is no data folder to keep them in. */
  log_folder: string | null;
}

declare module "../host/contract" {
  interface HostCommands {
    window_set_theme: { args: { theme: "light" | "dark" | null }; result: null };
    autostart_enable: { args: NoArgs; result: null };
    autostart_disable: { args: NoArgs; result: null };
    autostart_is_enabled: { args: NoArgs; result: boolean };
    app_info: { args: NoArgs; result: AppInfo };
  }
}
