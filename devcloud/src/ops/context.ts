// What every operation is given, and the shape of a handler. Handlers are typed by the
// shared operation map, so a result that drifts from the web UI's types fails to compile.

import type { Organization, OperationName, OperationResult } from "../../../web/src/cloud/api";
import { ApiFailure } from "../http";
import type { Person, Store } from "../store";
import { roleOf } from "../store";
import type { Params } from "./params";

export interface OpContext {
  store: Store;
  /** The person acting (for a runner token: the person who created it). */
  person: Person;
  /** The organization the request acts in. */
  organization: Organization;
  /** Where the cloud API is reached, for links it hands out. */
  baseUrl: string;
  now(): Date;
}

export type Handler<N extends OperationName> = (
  params: Params,
  context: OpContext,
) => OperationResult<N> | Promise<OperationResult<N>>;

export type Handlers<N extends OperationName = OperationName> = { [K in N]: Handler<K> };

/** Items of the organization the request acts in. */
export function inOrganization<T extends { organization_uuid: string }>(items: T[], context: OpContext): T[] {
  return items.filter((item) => item.organization_uuid === context.organization.uuid);
}

/** Drops the storage-only member before an item leaves the server. */
export function withoutOrganization<T extends { organization_uuid: string }>(item: T): Omit<T, "organization_uuid"> {
  const { organization_uuid: _, ...rest } = item;
  return rest;
}

export function isManager(context: OpContext): boolean {
  return roleOf(context.person, context.organization.uuid) !== "member";
}

/** Owners and admins manage the organization's tokens and connections; members only see them. */
export function requireManager(context: OpContext, what: string): void {
  if (!isManager(context)) {
    throw new ApiFailure(403, "forbidden", `Only the organization's owners and admins can manage ${what}.`);
  }
}
