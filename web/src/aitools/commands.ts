// The host's AI tool commands: status of each tool's configuration, and the preview and
// application of connecting or disconnecting one, and the earlier versions of its file.
import type { AiToolStatus, ApplyResult, ConfigHistory, Preview, RestoreResult } from "./state";

declare module "../host/contract" {
  interface HostCommands {
    aitools_status: { args: NoArgs; result: AiToolStatus[] };
    aitools_preview: { args: { id: string; connect: boolean }; result: Preview };
    aitools_apply: { args: { id: string; connect: boolean; fileDigest?: string }; result: ApplyResult };
    aitools_history: { args: { id: string }; result: ConfigHistory };
    aitools_restore: { args: { id: string; version: number; fileDigest: string }; result: RestoreResult };
  }
}

export {};
