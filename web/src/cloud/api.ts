// The cloud API's wire shapes: `GET /api/auth/me`, the error body, and every operation
// behind `POST /api/ops/<operation>`. Types only, with no imports and no runtime code,
// so that the web UI's cloud client and the dev cloud share this one file.
//
// Conventions: members are snake_case; times are ISO 8601 texts in UTC; ids are UUIDs
// unless said otherwise. The organization an operation acts in is named by the
// `X-Organization` header; an `organization_uuid` parameter, where given, must name the
// same organization.

// ---------------------------------------------------------------------------------------
// Identity of a token

export interface Organization {
  uuid: string;
  name: string;
}

/** Answer of `GET /api/auth/me`: who the bearer token is, in which organization. */
export interface AuthMe {
  user_uuid: string;
  email: string;
  name: string;
  /** The organization this request acts in (the header's, else the person's first). */
  organization_uuid: string;
  /** Every organization the person belongs to; a runner token sees only its own. */
  organizations: Organization[];
}

// ---------------------------------------------------------------------------------------
// Errors

export type ApiErrorCode =
  | "unauthorized" // no token, or an unknown, expired or revoked one (401)
  | "forbidden" // the token's person is not in the organization, or lacks the role for this (403)
  | "not_found" // unknown operation or path, or an unknown id (404)
  | "bad_request" // malformed JSON or invalid parameters (400)
  | "conflict" // the item is no longer in a state that allows this (409)
  | "rate_limited" // too many requests; `Retry-After` says when to try again (429)
  | "unavailable" // the service is down for now; `Retry-After` says when to try again (503)
  | "internal"; // the server failed (500)

/** Body of every 4xx/5xx answer of the cloud API. */
export interface ApiError {
  code: ApiErrorCode;
  /** One sentence a person can read. */
  message: string;
}

// ---------------------------------------------------------------------------------------
// Shared pieces

/** Paging of list operations; `limit` defaults to 50 and is kept within 1..200. */
export interface Paging {
  limit?: number;
  offset?: number;
}

export interface OrganizationScoped {
  organization_uuid?: string;
}

// ---------------------------------------------------------------------------------------
// Decision board

export type BoardPart = "pipelines" | "sessions";

export interface DecisionChoice {
  /** The allowed decision's own name, sent back by `decision.take`. */
  name: string;
  label: string | null;
  /** What choosing it does, in one sentence. */
  effect: string;
}

export interface DecisionFact {
  label: string;
  value: string;
}

export interface DecisionLink {
  label: string;
  url: string;
}

/** A decision waiting on the board ("pipelines" part). */
export interface Decision {
  /** The envelope id. */
  id: string;
  title: string;
  summary: string;
  created_at: string;
  /** The workflow (type name) that asks for the decision. */
  workflow: string;
  /** The run of that workflow, when there is one. */
  run_id: string | null;
  status: "waiting";
  kind: "approval" | "founder_decision" | "failure";
  severity: "low" | "normal" | "high";
  /** The actor's name. */
  from: string;
  waiting_since: string | null;
  /** People who can decide; empty means anyone in the organization. */
  addressed_to: string[];
  /** Whether the person of the token can decide. */
  addressed_to_you: boolean;
  choices: DecisionChoice[];
  detail: string;
  recommended_action: string | null;
  facts: DecisionFact[];
  links: DecisionLink[];
  session_id: string | null;
}

/** An agent session on the board ("sessions" part). */
export interface BoardSession {
  id: string;
  task: string;
  agent: string;
  /** Free text such as "running", "working", "idle", "finished". */
  status: string;
  started_at: string;
}

export interface DecisionBoardListParams extends OrganizationScoped {
  /** Parts to read; default both. */
  parts?: BoardPart[];
}

/** Only the parts asked for are present. */
export interface DecisionBoardListResult {
  pipelines?: Decision[];
  sessions?: BoardSession[];
}

export interface DecisionTakeParams extends OrganizationScoped {
  id: string;
  /** The name of one of the decision's choices. */
  choice: string;
}

export interface DecisionTakeResult {
  id: string;
  choice: string;
  status: "taken";
  taken_at: string;
  taken_by: string;
}

// ---------------------------------------------------------------------------------------
// Workflow runs

export type RunStatus = "running" | "succeeded" | "failed";

export interface WorkflowRun {
  id: string;
  /** Dotted type name, e.g. "billing.invoice-approval". */
  workflow_type: string;
  /** Name a person reads. */
  workflow_name: string;
  status: RunStatus;
  finished: boolean;
  /** "success" or "failed" once finished, else null. */
  result: "success" | "failed" | null;
  started_at: string;
  finished_at: string | null;
  triggered_by: string;
  input: unknown;
  output: unknown;
}

export interface AuditWorkflowRunQueryParams extends OrganizationScoped, Paging {
  /** Runs started at or after this time. */
  since?: string;
  /** Keep runs whose type begins with one of these. */
  workflow_type_prefixes?: string[];
  /** false: only running runs; true: only finished ones. */
  is_terminal?: boolean;
  /** Only finished runs with this result. */
  terminal_status?: "success" | "failed";
}

/** Newest `started_at` first; `total` counts the matches before paging. */
export interface AuditWorkflowRunQueryResult {
  runs: WorkflowRun[];
  total: number;
}

export interface WorkflowStateGetParams extends OrganizationScoped {
  workflow_id: string;
}

export interface WorkflowStateGetResult {
  id: string;
  workflow_type: string;
  state: RunStatus;
  finished: boolean;
  result: "success" | "failed" | null;
  state_data: unknown;
}

// ---------------------------------------------------------------------------------------
// Conversations

export interface Conversation {
  id: string;
  title: string;
  mode: "chat" | "coding";
  updated_at: string;
  /** Number of messages. */
  messages: number;
  preview: string;
  user_uuid: string;
}

export interface DataChatConversationsListParams extends OrganizationScoped, Paging {
  /** Only this person's conversations. */
  user_uuid?: string;
}

/** Newest `updated_at` first. */
export interface DataChatConversationsListResult {
  conversations: Conversation[];
}

// ---------------------------------------------------------------------------------------
// Apps and hosted sites

export interface App {
  id: string;
  name: string;
  kind: "internal" | "integration" | "site";
  url: string | null;
  description: string;
}

export interface IdentityAppQueryParams extends OrganizationScoped, Paging {
  /** Case-insensitive part of the name. */
  query?: string;
}

export interface IdentityAppQueryResult {
  apps: App[];
  total: number;
}

export interface Site {
  id: string;
  name: string;
  url: string;
  /** The app the site belongs to, if any. */
  app_id: string | null;
}

export interface ApphostSiteListParams extends OrganizationScoped, Paging {}

export interface ApphostSiteListResult {
  sites: Site[];
  total: number;
}

// ---------------------------------------------------------------------------------------
// Tickets

export interface Ticket {
  id: string;
  title: string;
  status: "open" | "in_progress" | "closed";
  priority: "low" | "normal" | "high" | "urgent";
  repository: string;
  last_seen_at: string;
}

export interface TicketSearchParams extends OrganizationScoped {
  /** Words that must all occur in the title or repository (any case); empty finds all. */
  q?: string;
  limit?: number;
  sort?: "last_seen_at" | "priority";
}

export interface TicketSearchResult {
  tickets: Ticket[];
}

// ---------------------------------------------------------------------------------------
// API tokens (runner tokens): bearer tokens bound to one organization

export interface IdentityApiTokenCreateParams extends OrganizationScoped {
  name: string;
  /** Lifetime; default 30 days, at most 365 days. */
  ttl_seconds?: number;
  /** The runner group the token's runner serves, when it is for one. */
  runner_group_uuid?: string;
}

export interface IdentityApiTokenCreateResult {
  token_uuid: string;
  /** The secret bearer token; shown once, never again. */
  token: string;
  name: string;
  organization_uuid: string;
  expires_at: string | null;
}

export interface IdentityApiTokenRevokeParams extends OrganizationScoped {
  token_uuid: string;
}

/** Revoking an unknown or already revoked token of the organization is not an error. */
export interface IdentityApiTokenRevokeResult {
  token_uuid: string;
  revoked: true;
}

/** A token as the organization's list shows it; never its secret. */
export interface ApiTokenSummary {
  token_uuid: string;
  name: string;
  created_at: string;
  /** Null until the token is first used. */
  last_used_at: string | null;
  expires_at: string | null;
  runner_group_uuid: string | null;
  /** The name of the person who created it. */
  created_by: string;
}

export interface IdentityApiTokenListParams extends OrganizationScoped {}

/** Newest first. */
export interface IdentityApiTokenListResult {
  tokens: ApiTokenSummary[];
}

// ---------------------------------------------------------------------------------------
// The organization and its members

/** Owners and admins manage API tokens and connections; members see them. */
export type OrganizationRole = "owner" | "admin" | "member";

export interface OrganizationMember {
  user_uuid: string;
  name: string;
  email: string;
  role: OrganizationRole;
}

export interface IdentityOrganizationGetParams extends OrganizationScoped {}

export interface IdentityOrganizationGetResult {
  organization: Organization;
  /** The role of the token's person. */
  role: OrganizationRole;
  /** Owners first, then admins, then members; by name within each. */
  members: OrganizationMember[];
}

// ---------------------------------------------------------------------------------------
// Connections: the outside services the organization's workflows use

export type ConnectionKind = "source_control" | "tickets" | "chat" | "storage";
export type ConnectionStatus = "connected" | "needs_attention" | "disconnected";

export interface Connection {
  connection_uuid: string;
  /** The service's name. */
  name: string;
  kind: ConnectionKind;
  /** The account, workspace or space of the service it is connected to. */
  account: string;
  status: ConnectionStatus;
  /** When the service last answered the organization's workflows. */
  last_success_at: string | null;
}

export interface ConnectionListParams extends OrganizationScoped {}

export interface ConnectionListResult {
  connections: Connection[];
}

export interface ConnectionReconnectParams extends OrganizationScoped {
  connection_uuid: string;
}

/** The service's connection page, to be opened in the person's browser; it is valid for 10 minutes. */
export interface ConnectionReconnectResult {
  connection_uuid: string;
  url: string;
}

export interface ConnectionDisconnectParams extends OrganizationScoped {
  connection_uuid: string;
}

export interface ConnectionDisconnectResult {
  connection: Connection;
}

// ---------------------------------------------------------------------------------------
// Runner groups and storage

export interface RunnerInstance {
  instance_uuid: string;
  /** "online", "offline" or "registering". */
  liveness: string;
  free_slots: number;
  last_seen_at: string;
}

export interface RunnerGroup {
  runner_group_uuid: string;
  name: string;
  description: string;
  backend_type: string;
  purpose: string;
  runner_scope: string;
  min_count: number;
  max_count: number;
  desired_count: number;
  coding_runtime_enabled: boolean;
  coding_artifact_storage: {
    connection_uuid: string | null;
    storage_space_uuid: string | null;
    capacity_bytes: number | null;
  };
  instances: RunnerInstance[];
  created_at: string;
}

export interface DataRunnerListGroupsParams extends OrganizationScoped {}

export interface DataRunnerListGroupsResult {
  groups: RunnerGroup[];
}

export interface DataRunnerGetGroupParams extends OrganizationScoped {
  runner_group_uuid: string;
}

export interface DataRunnerGetGroupResult {
  group: RunnerGroup;
}

export interface RunnerGroupCreationParams extends OrganizationScoped {
  name: string;
  backend_type?: string;
  purpose?: string;
  integration_type?: string;
  runner_scope?: string;
  min_count?: number;
  max_count?: number;
  desired_count?: number;
  description?: string;
  coding_runtime_enabled?: boolean;
  /** One of the two storage references is required. */
  coding_artifact_storage_space_uuid?: string;
  coding_artifact_storage_connection_uuid?: string;
  coding_artifact_capacity_bytes?: number;
}

export interface RunnerGroupCreationResult {
  runner_group_uuid: string;
  group: RunnerGroup;
}

export interface StorageSpace {
  storage_space_uuid: string;
  label: string;
  capacity_bytes: number;
  used_bytes: number;
}

export interface DataStorageNativeStatusParams extends OrganizationScoped {}

export interface DataStorageNativeStatusResult {
  enabled: boolean;
  spaces: StorageSpace[];
}

// ---------------------------------------------------------------------------------------
// Overview figures

export interface OverviewSummaryParams extends OrganizationScoped {}

export interface OverviewSummaryResult {
  /** Decisions waiting in the organization. */
  waiting_decisions: number;
  /** Of those, the ones the person of the token can decide. */
  waiting_for_you: number;
  running_runs: number;
  /** Runs that failed in the last 24 hours. */
  failed_runs_24h: number;
  open_tickets: number;
  runner_groups: number;
}

// ---------------------------------------------------------------------------------------
// The operation map: name → parameters and result. A new operation is one entry here.

// ---------------------------------------------------------------------------------------
// Chat apps

/** A chat app the person can open in the window; `client_key` is what the host opens it with. */
export interface ChatAppSummary {
  id: string;
  name: string;
  description: string;
  client_key: string;
}

export interface ChatAppListParams extends OrganizationScoped {}

export interface ChatAppListResult {
  apps: ChatAppSummary[];
}

export interface CloudOperations {
  "decision.board.list": { params: DecisionBoardListParams; result: DecisionBoardListResult };
  "decision.take": { params: DecisionTakeParams; result: DecisionTakeResult };
  "audit.workflow-run.query": { params: AuditWorkflowRunQueryParams; result: AuditWorkflowRunQueryResult };
  "workflow.state.get": { params: WorkflowStateGetParams; result: WorkflowStateGetResult };
  "data.chat.conversations.list": {
    params: DataChatConversationsListParams;
    result: DataChatConversationsListResult;
  };
  "identity.app.query": { params: IdentityAppQueryParams; result: IdentityAppQueryResult };
  "apphost.site.list": { params: ApphostSiteListParams; result: ApphostSiteListResult };
  "ticket.search": { params: TicketSearchParams; result: TicketSearchResult };
  "identity.api-token.create": { params: IdentityApiTokenCreateParams; result: IdentityApiTokenCreateResult };
  "identity.api-token.revoke": { params: IdentityApiTokenRevokeParams; result: IdentityApiTokenRevokeResult };
  "identity.api-token.list": { params: IdentityApiTokenListParams; result: IdentityApiTokenListResult };
  "identity.organization.get": { params: IdentityOrganizationGetParams; result: IdentityOrganizationGetResult };
  "connection.list": { params: ConnectionListParams; result: ConnectionListResult };
  "connection.reconnect": { params: ConnectionReconnectParams; result: ConnectionReconnectResult };
  "connection.disconnect": { params: ConnectionDisconnectParams; result: ConnectionDisconnectResult };
  "data.runner.list-groups": { params: DataRunnerListGroupsParams; result: DataRunnerListGroupsResult };
  "data.runner.get-group": { params: DataRunnerGetGroupParams; result: DataRunnerGetGroupResult };
  "runner.group-creation": { params: RunnerGroupCreationParams; result: RunnerGroupCreationResult };
  "data.storage.native.status": { params: DataStorageNativeStatusParams; result: DataStorageNativeStatusResult };
  "overview.summary": { params: OverviewSummaryParams; result: OverviewSummaryResult };
  "chat.app.list": { params: ChatAppListParams; result: ChatAppListResult };
}

export type OperationName = keyof CloudOperations;
export type OperationParams<N extends OperationName> = CloudOperations[N]["params"];
export type OperationResult<N extends OperationName> = CloudOperations[N]["result"];
