// Runner groups and the organization's storage for coding artifacts.

import { randomUUID } from "node:crypto";
import { ApiFailure } from "../http";
import type { StoredRunnerGroup } from "../store";
import { sameId } from "../store";
import { type Handlers, inOrganization, withoutOrganization } from "./context";

const defaultCapacityBytes = 10_000_000_000;

type RunnerOperation =
  | "data.runner.list-groups"
  | "data.runner.get-group"
  | "runner.group-creation"
  | "data.storage.native.status";

export const runnerOperations: Handlers<RunnerOperation> = {
  "data.runner.list-groups"(_params, context) {
    return { groups: inOrganization(context.store.runner_groups, context).map(withoutOrganization) };
  },

  "data.runner.get-group"(params, context) {
    const uuid = params.text("runner_group_uuid");
    const group = inOrganization(context.store.runner_groups, context).find((candidate) =>
      sameId(candidate.runner_group_uuid, uuid),
    );
    if (!group) throw new ApiFailure(404, "not_found", "There is no runner group with that id in this organization.");
    return { group: withoutOrganization(group) };
  },

  "runner.group-creation"(params, context) {
    const name = params.text("name");
    const space = params.optionalText("coding_artifact_storage_space_uuid");
    const connection = params.optionalText("coding_artifact_storage_connection_uuid");
    const codingRuntime = params.optionalBoolean("coding_runtime_enabled") ?? false;
    if (codingRuntime && space === undefined && connection === undefined) {
      throw new ApiFailure(
        400,
        "bad_request",
        "A group with the coding runtime needs coding_artifact_storage_space_uuid or coding_artifact_storage_connection_uuid.",
      );
    }
    if (space !== undefined) {
      const known = inOrganization(context.store.storage_spaces, context).some((candidate) =>
        sameId(candidate.storage_space_uuid, space),
      );
      if (!known) throw new ApiFailure(404, "not_found", "There is no storage space with that id in this organization.");
    }
    const minCount = params.integer("min_count", 0, 0, 100);
    const maxCount = params.integer("max_count", 1, 0, 100);
    if (minCount > maxCount) throw new ApiFailure(400, "bad_request", "min_count must not exceed max_count.");
    const group: StoredRunnerGroup = {
      runner_group_uuid: randomUUID(),
      organization_uuid: context.organization.uuid,
      name,
      description: params.optionalText("description") ?? "",
      backend_type: params.optionalText("backend_type") ?? "cloud",
      purpose: params.optionalText("purpose") ?? "agent",
      runner_scope: params.optionalText("runner_scope") ?? "organization",
      min_count: minCount,
      max_count: maxCount,
      desired_count: params.integer("desired_count", 0, minCount, maxCount),
      coding_runtime_enabled: codingRuntime,
      coding_artifact_storage: {
        connection_uuid: connection ?? null,
        storage_space_uuid: space ?? null,
        capacity_bytes: codingRuntime
          ? params.integer("coding_artifact_capacity_bytes", defaultCapacityBytes, 1, Number.MAX_SAFE_INTEGER)
          : null,
      },
      instances: [],
      created_at: context.now().toISOString(),
    };
    context.store.runner_groups.push(group);
    return { runner_group_uuid: group.runner_group_uuid, group: withoutOrganization(group) };
  },

  "data.storage.native.status"(_params, context) {
    const spaces = inOrganization(context.store.storage_spaces, context).map(withoutOrganization);
    return { enabled: spaces.length > 0, spaces };
  },
};
