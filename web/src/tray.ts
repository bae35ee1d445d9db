// Keeps the tray icon's menu and the attention count in step with what waits for the
// person: the decision board, the attention feed and the open chat connections.
import { inDesktopApp, invoke } from "./host";

export interface TrayItem {
  id: string;
  label: string;
}

export interface AttentionState {
  signedIn: boolean;
  /** Decisions waiting for the person. */
  decisionsWaiting: number;
  /** Attention items marked urgent. */
  urgentItems: number;
  /** The attention feed's items for the tray menu (the host shows the first five). */
  trayItems: TrayItem[];
  /** The attention counter of each open chat connection. */
  chatCounters: number[];
}

const u32Max = 0xffffffff;

function u32(value: number): number {
  if (!Number.isFinite(value) || value <= 0) return 0;
  return Math.min(Math.floor(value), u32Max);
}

/** The number the tooltip and badge show. Chat counters count whether or not signed in. */
export function attentionCount(state: AttentionState): number {
  const signedIn = state.signedIn ? u32(state.decisionsWaiting) + u32(state.urgentItems) : 0;
  return u32(state.chatCounters.reduce((sum, count) => sum + u32(count), signedIn));
}

/** What the tray menu lists: nothing while signed out. */
export function trayMenu(state: AttentionState): { items: TrayItem[]; decisions: number } {
  if (!state.signedIn) return { items: [], decisions: 0 };
  return {
    items: state.trayItems.map(({ id, label }) => ({ id, label })),
    decisions: u32(state.decisionsWaiting),
  };
}

/**
 * Sends the attention count and the tray menu only when they changed since the last
 * ones sent: a busy chat updates this on every message. Outside the desktop program it
 * does nothing; the host's failures (no tray, for one) are ignored.
 */
export class TraySync {
  private lastMenu: string | null = null;
  private lastCount: number | null = null;

  constructor(private readonly inDesktop: () => boolean = inDesktopApp) {}

  async update(state: AttentionState): Promise<void> {
    if (!this.inDesktop()) return;
    const sent: Promise<unknown>[] = [];
    const count = attentionCount(state);
    if (count !== this.lastCount) {
      this.lastCount = count;
      sent.push(invoke("set_attention_count", { count }));
    }
    const menu = trayMenu(state);
    const text = JSON.stringify(menu);
    if (text !== this.lastMenu) {
      this.lastMenu = text;
      sent.push(invoke("set_tray_items", menu));
    }
    await Promise.allSettled(sent);
  }
}
