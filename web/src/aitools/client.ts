// The AI tools page's only link to the host, to the stored grants and to the ledger of
// AI tool calls.
import "./commands";
import { inDesktopApp, invoke } from "../host";
import { browserStorage, type KeyValueStorage } from "../storage";
import { Ledger, type LedgerEntry, type Pause } from "../mcp/ledger";
import { grantsStorageKey, parseGrants, restoreGrant, revokeGrant, serializeGrants, type Grant } from "../mcp/grants";
import type { AiToolStatus, ApplyResult, ConfigHistory, Preview, RestoreResult } from "./state";

export interface AiToolsClient {
  inDesktopApp(): boolean;
  status(): Promise<AiToolStatus[]>;
  preview(id: string, connect: boolean): Promise<Preview>;
  /** `fileDigest` is the preview's: the host refuses when the file no longer has that text. */
  apply(id: string, connect: boolean, fileDigest?: string): Promise<ApplyResult>;
  /** The kept earlier versions of the tool's file, each with its diff from the file now. */
  history(id: string): Promise<ConfigHistory>;
  /** Puts a version back; the host refuses when the file no longer has the text `fileDigest` names. */
  restoreVersion(id: string, version: number, fileDigest: string): Promise<RestoreResult>;
  /** Every stored grant (the page keeps those of the signed-in person). */
  grants(): Grant[];
  /** Removes a grant and returns it as it was, so that it can be restored. */
  revoke(key: string, userUuid: string): Grant | null;
  restore(grant: Grant): void;
  /** The calls AI tools made as this person, newest first. */
  activity(userUuid: string | null): LedgerEntry[];
  clearActivity(userUuid: string | null): void;
  pause(): Pause;
  setPaused(on: boolean): void;
  /** Tells the listener when a call was noted or the pause changed. */
  subscribe(listener: () => void): () => void;
}

/**
 * `forgetDenials` lets the tool service drop the denials it remembers, so that a revoked
 * tool is asked again on its next call instead of being turned away; `ledger` and
 * `setPaused` are the tool service's, so that a pause reaches calls already waiting.
 */
export function hostAiToolsClient(
  options: { storage?: KeyValueStorage; forgetDenials?: () => void; ledger?: Ledger; setPaused?: (on: boolean) => void } = {},
): AiToolsClient {
  const storage = options.storage ?? browserStorage();
  const ledger = options.ledger ?? new Ledger(storage);
  const read = () => parseGrants(storage.getItem(grantsStorageKey));
  const write = (grants: Grant[]) => storage.setItem(grantsStorageKey, serializeGrants(grants));
  return {
    inDesktopApp,
    status: () => invoke("aitools_status"),
    preview: (id, connect) => invoke("aitools_preview", { id, connect }),
    apply: (id, connect, fileDigest) => invoke("aitools_apply", fileDigest === undefined ? { id, connect } : { id, connect, fileDigest }),
    history: (id) => invoke("aitools_history", { id }),
    restoreVersion: (id, version, fileDigest) => invoke("aitools_restore", { id, version, fileDigest }),
    grants: read,
    revoke(key, userUuid) {
      const { grants, revoked } = revokeGrant(read(), key, userUuid);
      if (revoked) write(grants);
      options.forgetDenials?.();
      return revoked;
    },
    restore(grant) {
      write(restoreGrant(read(), grant));
    },
    activity: (userUuid) => ledger.entries(userUuid),
    clearActivity: (userUuid) => ledger.clear(userUuid),
    pause: () => ledger.pause(),
    setPaused: options.setPaused ?? ((on) => ledger.setPaused(on)),
    subscribe: (listener) => ledger.subscribe(listener),
  };
}

