// The decision board: read for the screens and the tray, and decided by the person.
import type { BoardPart, DecisionBoardListResult, DecisionTakeResult } from "../cloud/api";
import type { Cloud } from "../cloud/client";
import { invoke, listen } from "../host";
import { chatAttentionCounters, onChatAttention } from "../chat/open_chats";
import { type AttentionState, TraySync } from "../tray";
import type { WindowSession } from "../window_session";
import { attentionOf } from "./state";
import { Listeners } from "../store";

export const readBoard = (cloud: Cloud, parts: BoardPart[]): Promise<DecisionBoardListResult> =>
  cloud.op("decision.board.list", { parts });

const boardListeners = new Listeners();

/** Lets what shows the board know it changed (the person decided something). */
export function onBoardChanged(listener: () => void): () => void {
  return boardListeners.add(listener);
}

export async function decide(cloud: Cloud, id: string, choice: string): Promise<DecisionTakeResult> {
  const taken = await cloud.op("decision.take", { id, choice });
  boardListeners.notify();
  return taken;
}

type BoardAttention = Omit<AttentionState, "chatCounters">;
const nothingWaits: BoardAttention = { signedIn: false, decisionsWaiting: 0, urgentItems: 0, trayItems: [] };

/**
 * Keeps the tray's menu and count in step with the board (on sign-in, on a change of
 * organization, after the person decides, and on every heartbeat of the host) and with
 * the unread messages of the open chats (whenever their counters change).
 */
export class TrayAttention {
  private reading = 0;
  private board: BoardAttention = nothingWaits;

  constructor(
    private readonly session: WindowSession,
    private readonly cloudFor: (person: string, organization: string) => Cloud,
    private readonly tray = new TraySync(),
    private readonly chatCounters: () => number[] = chatAttentionCounters,
  ) {}

  start(): () => void {
    const stops = [
      this.session.subscribe(() => void this.refresh()),
      onBoardChanged(() => void this.refresh()),
      listen("quorvan://tick", () => void this.refresh()),
      onChatAttention(() => void this.send()),
    ];
    void this.refresh();
    return () => stops.forEach((stop) => stop());
  }

  async refresh(): Promise<void> {
    const state = this.session.state();
    const organization = this.session.organization();
    const reading = ++this.reading;
    if (state.status !== "signed_in" || organization === null) {
      this.board = nothingWaits;
      await this.send();
      return;
    }
    let board: DecisionBoardListResult;
    try {
      board = await readBoard(this.cloudFor(state.person.uuid, organization.uuid), ["pipelines"]);
    } catch {
      // An unreachable cloud leaves the tray as it was rather than showing nothing waits.
      return;
    }
    // A slower read for an earlier organization must not overwrite a newer one.
    if (reading !== this.reading) return;
    this.board = { signedIn: true, ...attentionOf(board.pipelines ?? []) };
    await this.send();
  }

  private send(): Promise<void> {
    return this.tray.update({ ...this.board, chatCounters: this.chatCounters() });
  }
}

/** Opens a web address of a decision's links in the person's browser. */
export function openLink(url: string): Promise<null> {
  return invoke("opener_open_url", { url });
}
