// Workflow runs of the organization, and one run's state with its output cleaned of
// secrets and shortened, as AI tools see it too.
import type { Cloud } from "../cloud/client";
import { cleanOutput } from "../mcp/state";

export const recentRuns = (cloud: Cloud, now = Date.now()) =>
  cloud.op("audit.workflow-run.query", { since: new Date(now - 7 * 24 * 3600_000).toISOString(), limit: 50, offset: 0 });

export async function runDetail(cloud: Cloud, id: string) {
  const run = await cloud.op("workflow.state.get", { workflow_id: id });
  return { ...run, state_data: cleanOutput(run.state_data) };
}
