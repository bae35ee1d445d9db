// The host's agents VM and runner container commands, and the progress they report.
import type { BrokerStatus, LimaInfo } from "./state";

/** A tool the host found on this computer. */
export interface FoundTool {
  path: string;
  version: string | null;
}

/** What this computer offers for local agent work, as `local_engine_status` answers. */
export interface LocalEngineStatus {
  os: string;
  arch: string;
  needs_vm: boolean;
  lima: FoundTool | null;
  vm: { name: string; status: string; arch: string | null; cpus: number | null; memory_bytes: number | null } | null;
  other_engines: { id: string; label: string; tool: FoundTool | null }[];
}

declare module "../host/contract" {
  interface HostCommands {
    lima_info: { args: NoArgs; result: LimaInfo };
    lima_install: { args: NoArgs; result: null };
    lima_create: { args: { cpus: number; memoryGib: number; diskGib: number }; result: null };
    lima_start: { args: NoArgs; result: null };
    lima_stop: { args: NoArgs; result: null };
    lima_delete: { args: NoArgs; result: null };
    lima_set_resources: { args: { cpus: number; memoryGib: number; diskGib: number | null }; result: null };
    lima_logs: { args: { lines?: number }; result: string };
    broker_status: { args: NoArgs; result: BrokerStatus };
    broker_start: {
      args: { token: string; groupUuid: string; maxConcurrency: number; repositoryAcquisition: boolean };
      result: null;
    };
    broker_stop: { args: NoArgs; result: null };
    broker_logs: { args: { lines?: number }; result: string };
    broker_pull_acr: { args: { registry: string; reference: string }; result: string };
    broker_load_image: { args: { path: string }; result: string };
    local_engine_status: { args: NoArgs; result: LocalEngineStatus };
  }
  interface HostEvents {
    "lima://progress": { op: string; line: string };
  }
}

export {};
