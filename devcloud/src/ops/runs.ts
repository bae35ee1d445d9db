// Workflow runs: the audit query and the state of one run.

import type { WorkflowRun } from "../../../web/src/cloud/api";
import { ApiFailure } from "../http";
import type { StoredRun } from "../store";
import { sameId } from "../store";
import { type Handlers, inOrganization, withoutOrganization } from "./context";
import { page } from "./params";

export function runView(run: StoredRun): WorkflowRun {
  const finished = run.status !== "running";
  return {
    ...withoutOrganization(run),
    finished,
    result: run.status === "succeeded" ? "success" : run.status === "failed" ? "failed" : null,
  };
}

export const runOperations: Handlers<"audit.workflow-run.query" | "workflow.state.get"> = {
  "audit.workflow-run.query"(params, context) {
    const paging = params.paging();
    const since = params.optionalText("since");
    const sinceTime = since === undefined ? undefined : Date.parse(since);
    if (sinceTime !== undefined && Number.isNaN(sinceTime)) {
      throw new ApiFailure(400, "bad_request", `"since" must be an ISO time.`);
    }
    const prefixes = params.optionalTextList("workflow_type_prefixes");
    const isTerminal = params.optionalBoolean("is_terminal");
    const terminalStatus = params.oneOf("terminal_status", ["success", "failed"] as const);
    const runs = inOrganization(context.store.runs, context)
      .map(runView)
      .filter((run) => sinceTime === undefined || Date.parse(run.started_at) >= sinceTime)
      .filter((run) => !prefixes || prefixes.some((prefix) => run.workflow_type.startsWith(prefix)))
      .filter((run) => isTerminal === undefined || run.finished === isTerminal)
      .filter((run) => terminalStatus === undefined || run.result === terminalStatus)
      .sort((a, b) => b.started_at.localeCompare(a.started_at));
    return { runs: page(runs, paging), total: runs.length };
  },

  "workflow.state.get"(params, context) {
    const id = params.text("workflow_id");
    const run = inOrganization(context.store.runs, context).find((candidate) => sameId(candidate.id, id));
    if (!run) throw new ApiFailure(404, "not_found", "There is no workflow run with that id in this organization.");
    const view = runView(run);
    return {
      id: view.id,
      workflow_type: view.workflow_type,
      state: view.status,
      finished: view.finished,
      result: view.result,
      state_data: { input: view.input, output: view.output },
    };
  },
};
