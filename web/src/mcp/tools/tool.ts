// What every tool of the tool service is given: the cloud as the calling tool's grant
// allows, who that is, and the few things of the window a tool may do.
import type { AuthMe, BoardPart, Decision, OperationName, OperationParams, OperationResult } from "../../cloud/api";
import type { Grant } from "../grants";
import type { NavTarget } from "../../navigation";

/** A cloud API client acting as one person in one organization. */
export interface CloudApi {
  me(): Promise<AuthMe>;
  op<N extends OperationName>(name: N, params: OperationParams<N>): Promise<OperationResult<N>>;
}

export interface ToolContext {
  api: CloudApi;
  /** The cloud's answer for the grant's person and organization. */
  me: AuthMe;
  grant: Grant;
  /** The signed-in person the call acts for. */
  userUuid: string;
  /** The calling tool's grant key and the name the person knows it by. */
  key: string;
  display: string;
  now(): number;
  /** Whether computer use is on for the person, and allowed for this tool. */
  computerUse(): { enabled: boolean; allowed: boolean };
  /** Whether the window works in the organization (or in none yet). */
  windowIsIn(organization: string): boolean;
  /** Opens a target in the window and brings the window forward. */
  open(target: NavTarget): void;
  /** Shows a short message in the window. */
  toast(text: string): void;
}

/** One tool: its JSON result, or a ToolFailure with the sentence the AI tool reads. */
export type Tool = (args: Record<string, unknown>, ctx: ToolContext) => Promise<unknown>;

export const board = (api: CloudApi, parts: BoardPart[]) => api.op("decision.board.list", { parts });

export const waiting = async (api: CloudApi): Promise<Decision[]> => (await board(api, ["pipelines"])).pipelines ?? [];
