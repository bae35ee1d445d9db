// open_in_app: shows a decision, session, chat, app or section in the window.
import { navTarget, targetLink } from "../../navigation";
import { texts, ToolFailure } from "../state";
import type { Tool } from "./tool";

export const openInApp: Tool = async (args, { grant, windowIsIn, open }) => {
  const target = navTarget(args.kind, typeof args.id === "string" ? args.id.trim() : args.id);
  if (!target) throw new ToolFailure(texts.badTarget);
  if (target.kind !== "section" && !windowIsIn(grant.orgUuid)) {
    throw new ToolFailure(texts.otherOrganization(grant.orgName, targetLink(target)));
  }
  open(target);
  return { opened: true, kind: target.kind, id: target.id };
};
