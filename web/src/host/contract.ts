// The one map of what the page may ask of the desktop host and what the host tells it.
// `invoke`, `listen` and the fake host in tests are typed by it, so a renamed command or
// field fails the build instead of a person's session.
//
// Each feature declares its own commands and events beside its code, by adding members
// to these interfaces from its folder's `commands.ts`:
//
//   declare module "../host/contract" {
//     interface HostCommands { acp_start: { args: { engine: string; cwd: string }; result: string } }
//     interface HostEvents { "acp://exit": { handle: string; code: number | null; stderr_tail: string } }
//   }
//
// The commands and events of the shell itself are declared here. Every name is also in
// the one list of host/contract.json, which the host's tests check against what the
// program registers and emits, and contract.test.ts against these interfaces.

/** A command with no arguments. */
export type NoArgs = Record<string, never>;

export interface PkcePair {
  verifier: string;
  challenge: string;
  state: string;
}

/** What `http_fetch` answers: the final URL, headers as pairs, and the body in base64. */
export interface HttpResponse {
  status: number;
  url: string;
  headers: [string, string][];
  body: string;
}

/** Public values of the deployment the program was built for. */
export interface CloudSettings {
  identity_base_url: string;
  identity_client_id: string;
  identity_logout_uri: string;
  cloud_api_base_url: string;
  workflow_api_base_url: string;
  /** The coding-runner image a new computer downloads unless the person names another. */
  default_coding_image: string;
}

export interface TrayItem {
  id: string;
  label: string;
}

export interface HostCommands {
  secure_get: { args: { key: string }; result: string | null };
  secure_set: { args: { key: string; value: string }; result: null };
  secure_delete: { args: { key: string }; result: null };
  pkce_pair: { args: NoArgs; result: PkcePair };
  loopback_listen: { args: { redirectUris: string[]; timeoutSecs: number }; result: { id: string; redirect_uri: string } };
  loopback_wait: { args: { id: string }; result: string };
  cloud_settings: { args: NoArgs; result: CloudSettings };
  http_fetch: {
    /** `keepAs`: the host also keeps a successful answer under this name for `http_take_kept`. */
    args: { url: string; method?: string; headers?: Record<string, string>; body?: string; requestId?: string; keepAs?: string };
    result: HttpResponse;
  };
  /** Takes the answer kept under `name`, once a request of that name still under way has ended; null when none. */
  http_take_kept: { args: { name: string }; result: HttpResponse | null };
  http_cancel: { args: { requestId: string }; result: null };
  /** Answered when the host has events for the page: every one since the last call, in order. */
  next_events: { args: NoArgs; result: [string, unknown][] };
  ws_connect: { args: { url: string; headers?: Record<string, string> }; result: string };
  ws_send: {
    args: {
      id: string;
      message: { type: "text" | "binary" | "ping" | "close"; data?: string; code?: number; reason?: string };
    };
    result: null;
  };
  opener_open_url: { args: { url: string }; result: null };
  opener_reveal: { args: { path: string }; result: null };
  dialog_open: {
    args: { title?: string; multiple?: boolean; directory?: boolean; filters?: { name: string; extensions: string[] }[] };
    result: string | string[] | null;
  };
  dialog_message: {
    args: { message: string; title?: string; kind?: "info" | "warning" | "error"; buttons?: "ok" | "ok_cancel" | "yes_no" };
    result: boolean;
  };
  notify: { args: { id: string; title: string; body: string }; result: null };
  notification_permission_state: { args: NoArgs; result: "granted" | "denied" };
  notification_request_permission: { args: NoArgs; result: "granted" | "denied" };
  set_tray_items: { args: { items: TrayItem[]; decisions: number }; result: null };
  set_attention_count: { args: { count: number }; result: null };
  show_window: { args: NoArgs; result: null };
  deeplink_take: { args: NoArgs; result: string[] };
  os_info: { args: NoArgs; result: Record<string, string | null> };
}

/** Commands that take raw bytes instead of JSON (sent with `invokeRaw`). */
export interface HostRawCommands {
  save_download: { headers: { "x-file-name": string }; result: string | null };
}

export interface HostEvents {
  "quorvan://tick": null;
  navigate: string;
  "deeplink://pending": null;
  "websocket://message": { id: string; type: string; data?: unknown };
}

export type CommandName = keyof HostCommands;
export type CommandArgs<K extends CommandName> = HostCommands[K]["args"];
export type CommandResult<K extends CommandName> = HostCommands[K]["result"];
export type EventName = keyof HostEvents;
