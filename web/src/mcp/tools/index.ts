// The tools the service serves (besides computer use), by the name an AI tool calls.
import { listApps } from "./apps";
import { getDecision, listWaitingDecisions, requestApproval } from "./decisions";
import { whoami } from "./identity";
import { openInApp } from "./navigation";
import { getRun, listRecentRuns } from "./runs";
import { search } from "./search";
import { listCodingSessions } from "./sessions";
import type { Tool } from "./tool";

export type { CloudApi, Tool, ToolContext } from "./tool";

const tools: Record<string, Tool> = {
  whoami,
  list_waiting_decisions: listWaitingDecisions,
  get_decision: getDecision,
  list_recent_runs: listRecentRuns,
  get_run: getRun,
  list_coding_sessions: listCodingSessions,
  list_apps: listApps,
  search,
  open_in_app: openInApp,
  request_approval: requestApproval,
};

/** The tool of that name, or undefined for a name the service does not serve. */
export const toolNamed = (name: string): Tool | undefined => (Object.hasOwn(tools, name) ? tools[name] : undefined);
