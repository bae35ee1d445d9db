// The host commands and the event of the tool service and of the computer-use gate.

/** Who is calling, as the AI tool introduced itself. */
export interface McpClient {
  name: string;
  version: string | null;
}

/** One tool call handed over by the host; answered with `mcp_result` under the same id. */
export interface McpCall {
  id: number;
  client: McpClient;
  /** The calling tool's executable, where the platform can tell; null otherwise. */
  program: string | null;
  tool: string;
  arguments: Record<string, unknown> | null;
}

export interface ComputerUseAnswer {
  text: string;
  isError: boolean;
  imagePng?: string;
}

export interface ComputerUsePermissions {
  platform: string;
  screenRecording: string;
  accessibility: string;
}

declare module "../host/contract" {
  interface HostCommands {
    mcp_ready: { args: NoArgs; result: null };
    mcp_result: { args: { id: number; text: string; isError: boolean; imagePng: string | null }; result: null };
    mcp_executable: { args: NoArgs; result: string };
    computer_use_permissions: { args: NoArgs; result: ComputerUsePermissions };
    computer_use_epoch: { args: NoArgs; result: number };
    computer_use_set_gate: { args: { signedIn: boolean; enabled: boolean; allowed: string[]; epoch: number }; result: null };
    computer_use_open_settings: { args: { which: string }; result: null };
    computer_use_perform: { args: { payload: Record<string, unknown> }; result: ComputerUseAnswer };
  }
  interface HostEvents {
    "mcp://call": McpCall;
  }
}
