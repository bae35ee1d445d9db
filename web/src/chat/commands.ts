// The host's chat commands: opening a chat connection through the workflow API, and the
// session key's uses (signing, encrypting to oneself) that never bring the key here.
import type { NostrEvent } from "./state";

export interface WispOpenResult {
  public_key: string;
  bootstrap: unknown;
  state_data: unknown;
}

export interface WispUnsignedEvent {
  kind: number;
  content: string;
  tags: string[][];
  created_at: number;
}

export interface WispLink {
  client_key: string;
  app_name: string | null;
  identity_app_uuid: string | null;
  chat_url: string;
  logo_url: string | null;
}

declare module "../host/contract" {
  interface HostCommands {
    wisp_open: {
      args: { connection: string; clientKey: string; token: string; displayName: string | null };
      result: WispOpenResult;
    };
    wisp_close: { args: { connection: string }; result: null };
    wisp_user_agent: { args: NoArgs; result: string };
    wisp_resolve_link: { args: { link: string }; result: WispLink };
    wisp_sign: { args: { connection: string; event: WispUnsignedEvent }; result: NostrEvent | string };
    wisp_encrypt_self: { args: { connection: string; plaintext: string }; result: string };
    wisp_decrypt_self: { args: { connection: string; payload: string }; result: string };
  }
}
