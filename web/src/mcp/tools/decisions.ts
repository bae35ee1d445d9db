// The decisions that wait: listing them, one in detail, and asking the person to
// answer one.
import { notifyPerson } from "../../general/client";
import { approvalBody, cleanMessage, decisionDetail, findDecision, id, texts, ToolFailure, waitingDecisions } from "../state";
import { waiting, type Tool } from "./tool";

export const listWaitingDecisions: Tool = async (args, { api }) =>
  waitingDecisions(await waiting(api), args.include_others === true, args.limit);

export const getDecision: Tool = async (args, { api }) => {
  const decisionId = id(args.decision_id, "decision_id");
  const decision = findDecision(await waiting(api), decisionId);
  if (!decision) return { id: decisionId, waiting: false, note: texts.notWaiting };
  return { ...decisionDetail(decision), waiting: true };
};

export const requestApproval: Tool = async (args, ctx) => {
  const { grant, display } = ctx;
  const decisionId = id(args.decision_id, "decision_id");
  const decision = findDecision(await waiting(ctx.api), decisionId);
  if (!decision) throw new ToolFailure(texts.decisionNotWaiting);
  const message = cleanMessage(args.message);
  const here = ctx.windowIsIn(grant.orgUuid);
  notifyPerson({
    id: decision.id,
    title: texts.askTitle(display),
    body: approvalBody(decision.title, message, here ? false : grant.orgName),
  });
  if (here) ctx.open({ kind: "decision", id: decision.id });
  ctx.toast(texts.askToast(display, decision.title));
  return {
    shown: true,
    decision_id: decision.id,
    answered: false,
    addressed_to_you: Boolean(decision.addressed_to_you),
    note: texts.approvalNote,
  };
};
