// The figures of the Overview screen, counted in one call.

import type { Handlers } from "./context";
import { inOrganization } from "./context";
import { waitingDecisions } from "./decisions";

const day = 24 * 3600 * 1000;

export const overviewOperations: Handlers<"overview.summary"> = {
  "overview.summary"(_params, context) {
    const decisions = waitingDecisions(context);
    const runs = inOrganization(context.store.runs, context);
    const dayAgo = context.now().getTime() - day;
    return {
      waiting_decisions: decisions.length,
      waiting_for_you: decisions.filter((decision) => decision.addressed_to_you).length,
      running_runs: runs.filter((run) => run.status === "running").length,
      failed_runs_24h: runs.filter(
        (run) => run.status === "failed" && run.finished_at !== null && Date.parse(run.finished_at) >= dayAgo,
      ).length,
      open_tickets: inOrganization(context.store.tickets, context).filter((ticket) => ticket.status !== "closed").length,
      runner_groups: inOrganization(context.store.runner_groups, context).length,
    };
  },
};
