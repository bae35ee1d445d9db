// Workflow runs: the recent ones, and one with its output.
import { cleanOutput, id, runList, runQuery } from "../state";
import type { Tool } from "./tool";

export const listRecentRuns: Tool = async (args, { api, grant, now }) => {
  const query = runQuery(args, grant.orgUuid, new Date(now()));
  const result = await api.op("audit.workflow-run.query", query);
  return { runs: runList(result.runs ?? []) };
};

export const getRun: Tool = async (args, { api }) => {
  const runId = id(args.run_id, "run_id");
  const run = await api.op("workflow.state.get", { workflow_id: runId });
  return {
    id: run.id,
    workflow_type: run.workflow_type,
    state: run.state,
    finished: run.finished,
    result: run.result ?? null,
    output: cleanOutput(run.state_data),
  };
};
