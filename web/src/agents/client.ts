// The Agent Client Protocol client of the web UI. The host only carries messages between
// the page and each agent process; this client performs the handshake, sends prompts and
// answers, folds the agent's updates into the store the screens read, and reports how an
// agent ended.
import { notifyPerson } from "../general/client";
import "./commands";
import { systemClock, type Clock } from "../clock";
import { inDesktopApp, invoke, listen } from "../host";
import { browserStorage, readJson } from "../storage";
import type { Engine } from "./commands";
import type { SessionChanges, UndoResult } from "./changes";
import type { HistoryStore } from "./history";
import { beginEdit, drop, emptyQueue, endEdit, enqueue, takeNext, turnEnded, type TurnEnd } from "./queue";
import {
  addNotice,
  agentNameOf,
  applyUpdate,
  emptyState,
  emptyTranscript,
  endSession,
  itemAt,
  modesOf,
  permissionItem,
  permissionTitle,
  pushItem,
  rememberFolder,
  replaceItem,
  stopNotice,
  updateSession,
  type AgentState,
  type PermissionOption,
  type RequestId,
  type SavedSession,
  type Session,
} from "./state";
import { Listeners } from "../store";

export const clientInfo = { name: "tessavel-quorvan", title: "Tessavel Quorvan", version: "0.1.0" };
export const agentStopped = "The agent stopped.";

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

/** The session after one `session/update`; the same object when nothing changes. */
function foldUpdate(session: Session, update: unknown): Session {
  let next = session;
  if (isObject(update) && update.sessionUpdate === "current_mode_update") {
    const mode = typeof update.currentModeId === "string" && update.currentModeId !== "" ? update.currentModeId : null;
    next = { ...next, mode };
  }
  const items = applyUpdate(next.items, update);
  return items === next.items ? next : { ...next, items };
}

interface Pending {
  resolve: (result: unknown) => void;
  reject: (error: Error) => void;
}

export interface AgentClientOptions {
  /** Whether the person is looking at the window; notifications are for when not. */
  hasFocus?: () => boolean;
  inDesktop?: () => boolean;
  now?: () => number;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
  /** Paces the writes of the session history. */
  clock?: Clock;
  /** Calls back once before the next frame is drawn; streamed updates are folded then. */
  frame?: (callback: () => void) => void;
}

// A frame is requested, and a timer set beside it: a hidden window draws no frames, and
// its sessions must still be folded and kept.
const hiddenWindowFold = 250;
function nextFrame(callback: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    callback();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(once);
  setTimeout(once, typeof requestAnimationFrame === "function" ? hiddenWindowFold : 16);
}

const foldersKey = "tq.agents.folders";
const maxUnclaimedExits = 16;

const messageOf = (error: unknown): string => (error instanceof Error ? error.message : String(error));

export class AgentClient {
  private folded: AgentState = emptyState;
  /**
   * Streamed updates not yet folded into the store. An agent may send thousands of small
   * chunks, each its own event from the host: they are folded, and the screens told,
   * once a frame, so that the page keeps drawing while a long reply arrives.
   */
  private inbox: { handle: string; update: unknown }[] = [];
  private frameAsked = false;
  /** The store changed by a fold that the subscribers have not heard of yet. */
  private unannounced = false;
  private readonly frame: (callback: () => void) => void;
  private readonly subscribers = new Listeners<[AgentState]>();
  private readonly pending = new Map<string, Pending>();
  private nextId = 0;
  private unlisten: (() => void)[] | null = null;
  /** Ends reported for handles the store does not hold (yet); see `exited`. */
  private readonly unclaimedExits = new Map<string, { code: number | null; stderrTail: string }>();
  private readonly hasFocus: () => boolean;
  private readonly inDesktop: () => boolean;
  private readonly now: () => number;
  private readonly storage: Pick<Storage, "getItem" | "setItem"> | null;
  private readonly clock: Clock;
  private history: Promise<HistoryStore | null> | null = null;
  private historyStore: HistoryStore | null = null;
  private nextQueued = 0;
  private unwatchPage: (() => void) | null = null;
  /** Whose sessions these are: the person signed in, or null while nobody is. */
  private person: string | null = null;

  constructor(options: AgentClientOptions = {}) {
    this.hasFocus = options.hasFocus ?? (() => document.hasFocus());
    this.inDesktop = options.inDesktop ?? inDesktopApp;
    this.now = options.now ?? Date.now;
    this.storage = options.storage === undefined ? browserStorage() : options.storage;
    this.clock = options.clock ?? systemClock;
    this.frame = options.frame ?? nextFrame;
  }

  get state(): AgentState {
    return this.current;
  }

  /** The store with every update received so far: reading it never sees an older transcript. */
  private get current(): AgentState {
    this.foldInbox();
    return this.folded;
  }

  subscribe(subscriber: (state: AgentState) => void): () => void {
    return this.subscribers.add(subscriber);
  }

  /** Stops listening to the host; for tests, since the page's client lives as long as the page. */
  dispose(): void {
    for (const stop of this.unlisten ?? []) stop();
    this.unlisten = null;
    this.unwatchPage?.();
    this.unwatchPage = null;
  }

  private set(next: AgentState): void {
    const changed = this.commit(next);
    if (changed || this.unannounced) this.announce();
  }

  /** Makes `next` the store; false when it is the store already. */
  private commit(next: AgentState): boolean {
    if (next === this.folded) return false;
    const before = this.folded.sessions;
    this.folded = next;
    if (this.historyStore && next.sessions !== before) {
      for (const session of next.sessions) if (!before.includes(session)) this.historyStore.track(session);
    }
    return true;
  }

  private announce(): void {
    this.unannounced = false;
    const state = this.folded;
    this.subscribers.notify(state);
  }

  private foldInbox(): void {
    if (this.inbox.length === 0) return;
    const updates = this.inbox;
    this.inbox = [];
    let next = this.folded;
    for (const { handle, update } of updates) next = updateSession(next, handle, (s) => foldUpdate(s, update));
    if (this.commit(next)) this.unannounced = true;
  }

  private receiveUpdate(handle: string, update: unknown): void {
    this.inbox.push({ handle, update });
    if (this.frameAsked) return;
    this.frameAsked = true;
    this.frame(() => {
      this.frameAsked = false;
      this.foldInbox();
      if (this.unannounced) this.announce();
    });
  }

  private change(handle: string, change: (session: Session) => Session): void {
    this.set(updateSession(this.current, handle, change));
  }

  session(handle: string): Session | undefined {
    return this.current.sessions.find((s) => s.handle === handle);
  }

  async loadEngines(): Promise<void> {
    if (!this.inDesktop()) return;
    try {
      const engines = await invoke("acp_engines");
      this.set({ ...this.current, engines });
    } catch {
      // The list stays as it was; the screen offers what it knows.
    }
  }

  /** The folders recently started in, newest first. */
  recentFolders(): string[] {
    const stored = this.storage ? readJson(foldersKey, this.storage) : undefined;
    return Array.isArray(stored) ? stored.filter((f): f is string => typeof f === "string") : [];
  }

  /** Asks the person for a folder with the system's dialog; null when they cancel. */
  async chooseFolder(): Promise<string | null> {
    const chosen = await invoke("dialog_open", { title: "Choose the folder the agent works in", directory: true });
    return typeof chosen === "string" ? chosen : null;
  }

  /** Shows a file the agent touched in the file manager; throws with the host's sentence. */
  async reveal(path: string): Promise<void> {
    await invoke("opener_reveal", { path });
  }

  /** Opens a link from an agent's reply in the person's browser. */
  async openLink(url: string): Promise<void> {
    await invoke("opener_open_url", { url });
  }

  private rememberFolder(folder: string): void {
    try {
      this.storage?.setItem(foldersKey, JSON.stringify(rememberFolder(this.recentFolders(), folder)));
    } catch {
      // A full or missing storage only loses the suggestion.
    }
  }

  private subscribeOnce(): void {
    if (this.unlisten) return;
    this.unlisten = [
      listen("acp://message", ({ handle, message }) => this.receive(handle, message)),
      listen("acp://exit", ({ handle, code, stderr_tail }) => this.exited(handle, code, stderr_tail)),
    ];
  }

  /** Starts an agent in a folder and opens its session; a failed start throws with the host's sentence. */
  async start(engine: Engine, cwd: string): Promise<string> {
    this.subscribeOnce();
    await this.loadHistory();
    const handle = await invoke("acp_start", { engine: engine.id, cwd });
    this.rememberFolder(cwd);
    const session: Session = {
      handle,
      engine,
      cwd,
      status: "starting",
      sessionId: null,
      agentName: null,
      modes: [],
      mode: null,
      items: emptyTranscript,
      error: null,
      startedAt: this.now(),
      exitCode: null,
      stderrTail: "",
      queue: emptyQueue,
    };
    this.set({ ...this.current, sessions: [session, ...this.current.sessions] });
    const early = this.unclaimedExits.get(handle);
    if (early) {
      this.unclaimedExits.delete(handle);
      this.change(handle, (s) => endSession(s, early.code, early.stderrTail));
    }
    try {
      const init = await this.request(handle, "initialize", {
        protocolVersion: 1,
        clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
        clientInfo,
      });
      const created = await this.request(handle, "session/new", { cwd, mcpServers: [] });
      const sessionId = isObject(created) ? created.sessionId : undefined;
      if (typeof sessionId !== "string" && typeof sessionId !== "number") throw new Error("The agent opened no session.");
      this.change(handle, (s) => ({
        ...s,
        status: "ready",
        sessionId: String(sessionId),
        agentName: agentNameOf(init),
        ...modesOf(created),
      }));
      this.sendQueued(handle, false);
    } catch (error) {
      this.change(handle, (s) => (s.status === "failed" ? s : { ...s, status: "failed", error: messageOf(error) }));
      await invoke("acp_stop", { handle }).catch(() => {});
    }
    return handle;
  }

  private async request(handle: string, method: string, params: unknown): Promise<unknown> {
    const id = ++this.nextId;
    const key = `${handle}:${id}`;
    const answer = new Promise<unknown>((resolve, reject) => this.pending.set(key, { resolve, reject }));
    try {
      await invoke("acp_send", { handle, message: { jsonrpc: "2.0", id, method, params } });
    } catch (error) {
      this.pending.delete(key);
      throw error;
    }
    return answer;
  }

  private send(handle: string, message: Json): Promise<null> {
    return invoke("acp_send", { handle, message: { jsonrpc: "2.0", ...message } });
  }

  /** One message the host relayed from an agent. */
  receive(handle: string, message: unknown): void {
    if (!isObject(message)) return;
    const id = message.id as RequestId | undefined;
    const hasId = typeof id === "string" || typeof id === "number";
    const method = typeof message.method === "string" ? message.method : null;

    if (hasId && method === null && ("result" in message || "error" in message)) {
      const key = `${handle}:${id}`;
      const pending = this.pending.get(key);
      if (!pending) return;
      this.pending.delete(key);
      if ("error" in message) {
        const error = message.error;
        const text = isObject(error) && typeof error.message === "string" ? error.message : "";
        pending.reject(new Error(text || "request failed"));
      } else {
        pending.resolve(message.result ?? {});
      }
      return;
    }

    if (method === "session/update") {
      const params = isObject(message.params) ? message.params : {};
      this.receiveUpdate(handle, params.update);
      return;
    }

    if (method === "session/request_permission" && hasId) {
      const session = this.session(handle);
      if (!session) return;
      this.change(handle, (s) => ({ ...s, items: pushItem(s.items, permissionItem(id, message.params)) }));
      if (!this.hasFocus()) {
        this.notify(handle, `${session.engine.label} needs your OK`, permissionTitle(message.params) || "Permission requested");
      }
      return;
    }

    if (method === "_quorvan/fs") return;

    if (hasId && method !== null) {
      this.send(handle, {
        id,
        error: { code: -32601, message: `${method} is not supported by Tessavel Quorvan` },
      }).catch(() => {});
    }
  }

  /** The host reported that an agent's process ended. */
  exited(handle: string, code: number | null, stderrTail: string): void {
    const prefix = `${handle}:`;
    for (const [key, pending] of [...this.pending]) {
      if (!key.startsWith(prefix)) continue;
      this.pending.delete(key);
      pending.reject(new Error(agentStopped));
    }
    if (!this.session(handle)) {
      // An agent that fails at once can end before the host's answer to its start reaches
      // the page; the start picks the end up, so that its reason is not lost.
      this.unclaimedExits.set(handle, { code, stderrTail });
      if (this.unclaimedExits.size > maxUnclaimedExits) this.unclaimedExits.delete(this.unclaimedExits.keys().next().value!);
      return;
    }
    this.change(handle, (s) => endSession(s, code, stderrTail));
  }

  private notify(handle: string, title: string, body: string): void {
    notifyPerson({ id: `acp:${handle}`, title, body });
  }

  /**
   * Sends a prompt and waits for the turn to end. While the agent is busy, or prompts
   * written earlier still wait, the prompt joins the queue instead and goes in its turn.
   */
  async prompt(handle: string, text: string): Promise<void> {
    const session = this.session(handle);
    if (!session) return;
    const busy = session.status === "starting" || session.status === "working";
    if (busy || (session.status === "ready" && session.queue.prompts.length > 0)) {
      const id = ++this.nextQueued;
      this.change(handle, (s) => ({ ...s, queue: enqueue(s.queue, id, text) }));
      // Sending while prompts wait means "go on": a held queue goes on too.
      if (!busy) this.sendQueued(handle);
      return;
    }
    if (session.sessionId === null || session.status !== "ready") return;
    await this.turn(handle, session, text);
  }

  private async turn(handle: string, session: Session, text: string): Promise<void> {
    this.change(handle, (s) => ({ ...s, status: "working", items: pushItem(s.items, { kind: "user", text }) }));
    const backToReady = (s: Session): Session => (s.status === "working" ? { ...s, status: "ready" } : s);
    let end: TurnEnd = "done";
    try {
      const result = await this.request(handle, "session/prompt", {
        sessionId: session.sessionId,
        prompt: [{ type: "text", text }],
      });
      const reason = isObject(result) && typeof result.stopReason === "string" ? result.stopReason : "end_turn";
      if (reason === "cancelled") end = "cancelled";
      const notice = stopNotice(reason);
      this.change(handle, (s) => backToReady(notice === null ? s : addNotice(s, notice, "muted")));
      if (!this.hasFocus()) this.notify(handle, `${session.engine.label} finished`, [...text].slice(0, 80).join(""));
    } catch (error) {
      end = "failed";
      this.change(handle, (s) => addNotice(backToReady(s), messageOf(error), "danger"));
    }
    this.change(handle, (s) => ({ ...s, queue: turnEnded(s.queue, end) }));
    this.sendQueued(handle, false);
  }

  /**
   * Sends the first waiting prompt when the agent can take it. `release` sends it even
   * when the queue holds after a cancelled or failed turn: the person asked for it.
   */
  sendQueued(handle: string, release = true): void {
    const session = this.session(handle);
    if (!session || session.status !== "ready" || session.sessionId === null) return;
    const taken = takeNext(session.queue, release);
    if (!taken) return;
    this.change(handle, (s) => ({ ...s, queue: taken.queue }));
    void this.turn(handle, this.session(handle)!, taken.next.text);
  }

  /** The person starts changing a waiting prompt; it is not sent meanwhile. */
  editQueued(handle: string, id: number): void {
    this.change(handle, (s) => ({ ...s, queue: beginEdit(s.queue, id) }));
  }

  /** The person is done changing a waiting prompt: `text` replaces it, null keeps it. */
  saveQueued(handle: string, id: number, text: string | null): void {
    this.change(handle, (s) => ({ ...s, queue: endEdit(s.queue, id, text) }));
    this.sendQueued(handle, false);
  }

  dropQueued(handle: string, id: number): void {
    this.change(handle, (s) => ({ ...s, queue: drop(s.queue, id) }));
  }

  /**
   * Asks the agent to end the running turn; the turn ends through its prompt's answer.
   * Permission requests still open belong to that turn, so they are answered as cancelled,
   * as the protocol expects of a client that cancels.
   */
  async cancel(handle: string): Promise<void> {
    const session = this.session(handle);
    if (!session || session.sessionId === null) return;
    await this.send(handle, { method: "session/cancel", params: { sessionId: session.sessionId } }).catch(() => {});
    const open: RequestId[] = [];
    for (const block of session.items.blocks) {
      for (const item of block) if (item.kind === "permission" && item.decided === null) open.push(item.requestId);
    }
    await Promise.all(open.map((id) => this.answer(handle, id, null)));
  }

  async setMode(handle: string, modeId: string): Promise<void> {
    const session = this.session(handle);
    if (!session) return;
    try {
      await this.request(handle, "session/set_mode", { sessionId: session.sessionId, modeId });
      this.change(handle, (s) => ({ ...s, mode: modeId }));
    } catch (error) {
      this.change(handle, (s) => addNotice(s, `Couldn’t change mode: ${messageOf(error)}`, "warning"));
    }
  }

  /** Answers a permission request with the chosen option, or cancels it. */
  async answer(handle: string, requestId: RequestId, option: PermissionOption | null): Promise<void> {
    const outcome = option ? { outcome: "selected", optionId: option.optionId } : { outcome: "cancelled" };
    this.change(handle, (s) => {
      for (let i = s.items.length - 1; i >= 0; i--) {
        const item = itemAt(s.items, i)!;
        if (item.kind === "permission" && item.requestId === requestId) {
          return { ...s, items: replaceItem(s.items, i, { ...item, decided: option ? option.name : "Cancelled" }) };
        }
      }
      return s;
    });
    // An agent that has ended can no longer hear the answer; the item still shows the choice.
    await this.send(handle, { id: requestId, result: { outcome } }).catch(() => {});
  }

  async stop(handle: string): Promise<void> {
    this.change(handle, (s) => ({ ...s, status: "ended" }));
    await invoke("acp_stop", { handle }).catch(() => {});
  }

  async remove(handle: string): Promise<void> {
    // Removing stops the agent: its kept record says it ended, not that it still runs.
    this.change(handle, (s) => (s.status === "ended" || s.status === "failed" ? s : { ...s, status: "ended" }));
    await invoke("acp_stop", { handle }).catch(() => {});
    this.set({ ...this.current, sessions: this.current.sessions.filter((s) => s.handle !== handle) });
    // Its transcript stays among the kept sessions.
    this.showHistory();
  }

  // -------------------------------------------------------------------------------------
  // Kept sessions. The module that keeps them loads with the Coding screen or the first
  // start, not with the page.

  /**
   * The person the window is signed in as (null: nobody). Sessions and their history are
   * the person's: at a change the running sessions are stopped and kept in their own
   * person's history, and the list starts again from the history of the one who follows.
   */
  setPerson(person: string | null): void {
    if (person === this.person) return;
    for (const s of this.current.sessions) {
      if (s.status !== "ended" && s.status !== "failed") void invoke("acp_stop", { handle: s.handle }).catch(() => {});
    }
    this.set({
      ...this.current,
      sessions: this.current.sessions.map((s) => (s.status === "ended" || s.status === "failed" ? s : { ...s, status: "ended" })),
    });
    this.historyStore?.flush();
    this.unwatchPage?.();
    this.unwatchPage = null;
    this.history = null;
    this.historyStore = null;
    this.person = person;
    this.set({ ...this.current, sessions: [], past: null, historyProblem: null });
  }

  /** Reads the kept sessions once; every later start and change of a session is kept. */
  loadHistory(): Promise<HistoryStore | null> {
    const person = this.person;
    const loading: Promise<HistoryStore | null> = (this.history ??= import("./history").then(
      ({ HistoryStore, historyLimits, historyKeyOf, adoptEarlierHistory }) => {
        // Another person signed in while the module loaded: theirs is loaded anew.
        if (this.history !== loading || this.person !== person) return null;
        if (person !== null && this.storage) adoptEarlierHistory(this.storage, person);
        const store = new HistoryStore(this.storage, this.clock, historyLimits, undefined, historyKeyOf(person));
        store.load();
        this.historyStore = store;
        for (const session of this.current.sessions) store.track(session);
        if (typeof addEventListener === "function") {
          // Written at once when the window goes away or hides, so that a quit loses nothing.
          const flush = () => store.flush();
          const hidden = () => document.visibilityState === "hidden" && store.flush();
          addEventListener("pagehide", flush);
          addEventListener("visibilitychange", hidden);
          this.unwatchPage = () => {
            removeEventListener("pagehide", flush);
            removeEventListener("visibilitychange", hidden);
          };
        }
        this.showHistory();
        return store;
      },
      (error) => {
        this.set({ ...this.current, past: [], historyProblem: `Earlier sessions couldn’t be loaded: ${messageOf(error)}` });
        return null;
      },
    ));
    return loading;
  }

  private showHistory(): void {
    const store = this.historyStore;
    if (store) this.set({ ...this.current, past: store.sessions(), historyProblem: store.problem });
  }

  /** Forgets a kept session, with the host's record of the files its agent changed. */
  async deleteSaved(id: string): Promise<void> {
    (await this.loadHistory())?.delete(id);
    this.showHistory();
    if (this.inDesktop()) await invoke("acp_forget_changes", { handle: id }).catch(() => undefined);
  }

  /** The files the session's agent changed, each with its diff. */
  changes(handle: string): Promise<SessionChanges> {
    return invoke("acp_changes", { handle });
  }

  /** Puts back one file (or, without `path`, every file) as it was before the agent. */
  undoChanges(handle: string, path?: string): Promise<UndoResult> {
    return invoke("acp_undo", path === undefined ? { handle } : { handle, path });
  }

  /** Saves a kept transcript as a Markdown file where the person chooses; the path, or null when they cancel. */
  async exportSaved(saved: SavedSession): Promise<string | null> {
    const [{ exportFileName, transcriptMarkdown }, { saveDownload }] = await Promise.all([import("./history"), import("../downloads")]);
    const time = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
    return saveDownload(transcriptMarkdown(saved, (ms) => time.format(ms)), exportFileName(saved));
  }
}

/** The page's one agent client. */
export const agents = new AgentClient();
