// The decision board (waiting decisions and agent sessions) and taking a decision.

import type { BoardPart, Decision, DecisionBoardListResult } from "../../../web/src/cloud/api";
import { ApiFailure } from "../http";
import type { StoredDecision } from "../store";
import { sameId } from "../store";
import { type Handlers, type OpContext, inOrganization, withoutOrganization } from "./context";

const boardParts = ["pipelines", "sessions"] as const satisfies readonly BoardPart[];

export function addressedToYou(decision: StoredDecision, context: OpContext): boolean {
  return decision.addressed_to.length === 0 || decision.addressed_to.includes(context.person.user_uuid);
}

/** Waiting decisions of the organization, newest first. */
export function waitingDecisions(context: OpContext): Decision[] {
  return inOrganization(context.store.decisions, context)
    .map((decision) => ({
      ...withoutOrganization(decision),
      status: "waiting" as const,
      addressed_to_you: addressedToYou(decision, context),
    }))
    .sort((a, b) => b.created_at.localeCompare(a.created_at));
}

export const decisionOperations: Handlers<"decision.board.list" | "decision.take"> = {
  "decision.board.list"(params, context) {
    const parts = params.optionalTextList("parts") ?? [...boardParts];
    const unknown = parts.filter((part) => !(boardParts as readonly string[]).includes(part));
    if (unknown.length > 0) {
      throw new ApiFailure(400, "bad_request", `Unknown board part "${unknown[0]}"; the parts are pipelines and sessions.`);
    }
    const result: DecisionBoardListResult = {};
    if (parts.includes("pipelines")) result.pipelines = waitingDecisions(context);
    if (parts.includes("sessions")) {
      result.sessions = inOrganization(context.store.sessions, context)
        .map(withoutOrganization)
        .sort((a, b) => b.started_at.localeCompare(a.started_at));
    }
    return result;
  },

  "decision.take"(params, context) {
    const id = params.text("id");
    const choice = params.text("choice");
    const store = context.store;
    const index = store.decisions.findIndex(
      (decision) => decision.organization_uuid === context.organization.uuid && sameId(decision.id, id),
    );
    if (index === -1) {
      const taken = store.taken_decisions.some(
        (entry) => entry.decision.organization_uuid === context.organization.uuid && sameId(entry.decision.id, id),
      );
      throw taken
        ? new ApiFailure(409, "conflict", "That decision was already taken.")
        : new ApiFailure(404, "not_found", "There is no waiting decision with that id in this organization.");
    }
    const decision = store.decisions[index];
    if (!addressedToYou(decision, context)) {
      throw new ApiFailure(403, "forbidden", "This decision is addressed to someone else.");
    }
    if (!decision.choices.some((offered) => offered.name === choice)) {
      const names = decision.choices.map((offered) => offered.name).join(", ");
      throw new ApiFailure(400, "bad_request", `"${choice}" is not one of this decision's choices (${names}).`);
    }
    const takenAt = context.now().toISOString();
    store.decisions.splice(index, 1);
    store.taken_decisions.push({ decision, choice, taken_at: takenAt, taken_by: context.person.user_uuid });
    return { id: decision.id, choice, status: "taken", taken_at: takenAt, taken_by: context.person.user_uuid };
  },
};
