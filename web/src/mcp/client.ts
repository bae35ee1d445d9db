// The tool service: serves every MCP tool call that the host hands over, as the person
// signed in to the window and in the organization they allowed for the calling tool.
import "./commands";
import type { AuthMe, Organization } from "../cloud/api";
import { systemClock, type Clock } from "../clock";
import { notifyPerson } from "../general/client";
import { invoke, listen } from "../host";
import type { NavTarget } from "../navigation";
import type { Person, SignInSource, SignInState } from "../window_session";
import type { McpCall } from "./commands";
import { ComputerUseSettings } from "./computer_use";
import { Consent } from "./consent";
import { GrantStore, type Grant } from "./grants";
import { Ledger, ledgerEntry, pausedText, shownArguments, type LedgerGrant } from "./ledger";
import {
  displayName,
  grantKey,
  isComputerTool,
  sameId,
  texts,
  ToolFailure,
} from "./state";
import { toolNamed, type CloudApi, type ToolContext } from "./tools";
import { performComputerTool } from "./tools/computer";

export type { CloudApi } from "./tools";

/** Makes a client for a person and an organization (null: the window's choice). */
export type CloudFactory = (person: Person, organization: string | null) => CloudApi;

export interface Answer {
  text: string;
  isError: boolean;
  imagePng?: string | null;
}

export interface ToolServiceOptions {
  signIn: SignInSource;
  cloud: CloudFactory;
  grants?: GrantStore;
  consent?: Consent;
  computerUse?: ComputerUseSettings;
  ledger?: Ledger;
  clock?: Clock;
  /** Opens a target in the window (the window is brought forward separately). */
  navigate?: (target: NavTarget) => void;
  /** Shows a short message in the window. */
  toast?: (text: string) => void;
  /** Whether a failure means the person is no longer signed in. */
  isSignedOut?: (error: unknown) => boolean;
}

export const settleChecks = 150;
export const settleIntervalMs = 100;

const sleep = (clock: Clock, ms: number) => new Promise<void>((resolve) => clock.setTimeout(resolve, ms));
const failure = (text: string): Answer => ({ text, isError: true });
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const orgKey = (uuid: string) => uuid.replace(/-/g, "").toLowerCase();

function defaultIsSignedOut(error: unknown): boolean {
  if (typeof error !== "object" || error === null) return false;
  const e = error as { name?: unknown; code?: unknown; status?: unknown };
  return e.name === "SignedOutError" || e.code === "signed_out" || e.status === 401;
}

/** What serving a call found out, for its ledger entry. */
interface Trace {
  person: Person | null;
  key: string;
  display: string;
  grant: LedgerGrant | null;
  orgUuid: string | null;
  orgName: string | null;
  refused: boolean;
}

const ledgerGrant = (grant: Grant): LedgerGrant => ({
  key: grant.key,
  userUuid: grant.userUuid,
  orgUuid: grant.orgUuid,
  orgName: grant.orgName,
  grantedAt: grant.grantedAt,
});

export class ToolService {
  readonly grants: GrantStore;
  readonly consent: Consent;
  readonly computerUse: ComputerUseSettings;
  readonly ledger: Ledger;
  private readonly signIn: SignInSource;
  private readonly cloud: CloudFactory;
  private readonly clock: Clock;
  private readonly navigate: (target: NavTarget) => void;
  private readonly toast: (text: string) => void;
  private readonly isSignedOut: (error: unknown) => boolean;

  private scopedClients = new Map<string, CloudApi>();
  private loadedOrganizations = new Map<string, Organization[]>();
  private organizationLoads = new Map<string, Promise<Organization[]>>();
  private platform: Promise<string> | null = null;
  private lastPerson: string | null = null;

  constructor(options: ToolServiceOptions) {
    this.signIn = options.signIn;
    this.cloud = options.cloud;
    this.clock = options.clock ?? systemClock;
    this.grants = options.grants ?? new GrantStore();
    this.consent = options.consent ?? new Consent(this.clock);
    this.computerUse = options.computerUse ?? new ComputerUseSettings();
    this.ledger = options.ledger ?? new Ledger();
    this.navigate = options.navigate ?? (() => {});
    this.toast = options.toast ?? (() => {});
    this.isSignedOut = options.isSignedOut ?? defaultIsSignedOut;
  }

  /**
   * Listens for calls, keeps the host's computer-use gate in step with sign-in and the
   * settings, and only then tells the host it is ready, so no call is emitted unheard.
   */
  async start(): Promise<() => void> {
    const stops = [
      listen("mcp://call", (call) => void this.handle(call)),
      this.signIn.subscribe(() => this.onSignInChanged()),
      this.computerUse.subscribe(() => void this.pushGate()),
      this.grants.subscribe(() => this.reconcile()),
      // Grants revoked by another part of the window that writes the storage itself are
      // caught up with on the host's heartbeat.
      listen("quorvan://tick", () => this.reconcile()),
    ];
    // Read before the first push: a gate left by an earlier page would drop it as older.
    const hostEpoch = await invoke("computer_use_epoch").catch(() => null);
    if (hostEpoch !== null) this.computerUse.startAbove(hostEpoch);
    this.onSignInChanged();
    await invoke("mcp_ready").catch((error) => console.error("the tool service could not say it is ready", error));
    return () => stops.forEach((stop) => stop());
  }

  /** Serves one call and sends its answer. */
  async handle(call: McpCall): Promise<void> {
    const answer = await this.serve(call);
    await invoke("mcp_result", {
      id: call.id,
      text: answer.text,
      isError: answer.isError,
      imagePng: answer.isError ? null : (answer.imagePng ?? null),
    }).catch((error) => console.error("could not answer a tool call", error));
  }

  /** Serves one call and notes it in the ledger. */
  async serve(call: McpCall): Promise<Answer> {
    const startedAt = this.clock.now();
    const trace: Trace = {
      person: null,
      key: grantKey(call.client.name, call.program),
      display: displayName(call.client.name),
      grant: null,
      orgUuid: null,
      orgName: null,
      refused: false,
    };
    let answer: Answer;
    try {
      answer = await this.serveCall(call, trace);
    } catch (error) {
      answer = failure(texts.serviceFailed(messageOf(error)));
    }
    this.note(call, trace, startedAt, answer);
    return answer;
  }

  private note(call: McpCall, trace: Trace, startedAt: number, answer: Answer): void {
    try {
      this.ledger.record(
        ledgerEntry({
          id: this.ledger.nextId(startedAt),
          startedAt,
          endedAt: this.clock.now(),
          tool: call.tool,
          key: trace.key,
          client: call.client.name,
          display: trace.display,
          program: call.program?.trim() ? call.program : null,
          arguments: call.arguments,
          userUuid: trace.person?.uuid ?? null,
          orgUuid: trace.orgUuid,
          orgName: trace.orgName,
          grant: trace.grant,
          refused: trace.refused,
          answer,
        }),
      );
    } catch (error) {
      // The call was answered; a ledger that cannot keep it must not change the answer.
      console.error("could not note an AI tool call", error);
    }
  }

  paused(): boolean {
    return this.ledger.paused();
  }

  /**
   * Pauses or resumes every AI tool. Pausing refuses the prompts that wait and stops
   * computer actions already on their way; the denials it caused are forgotten on resume,
   * since the person did not deny those tools.
   */
  setPaused(on: boolean): void {
    if (this.ledger.paused() === on) return;
    this.ledger.setPaused(on, new Date(this.clock.now()));
    if (on) {
      this.consent.denyAll();
      this.computerUse.interrupt();
    } else {
      this.consent.forgetDenials();
    }
    void this.pushGate();
  }

  private person(): Person | null {
    const state = this.signIn.state();
    return state.status === "signed_in" ? state.person : null;
  }

  /** The person signed in to the window, if any. */
  currentPerson(): Person | null {
    return this.person();
  }

  /** Tells the listener about any change of sign-in, grants or computer-use settings. */
  subscribe(listener: () => void): () => void {
    const stops = [this.signIn.subscribe(listener), this.grants.subscribe(listener), this.computerUse.subscribe(listener)];
    return () => stops.forEach((stop) => stop());
  }

  private async settled(): Promise<SignInState> {
    for (let i = 0; i < settleChecks; i++) {
      const state = this.signIn.state();
      if (state.status !== "settling") return state;
      await sleep(this.clock, settleIntervalMs);
    }
    return this.signIn.state();
  }

  private async serveCall(call: McpCall, trace: Trace): Promise<Answer> {
    const refuse = (text: string): Answer => {
      trace.refused = true;
      return failure(text);
    };
    const { tool, program } = call;
    const args = call.arguments ?? {};
    const clientName = call.client.name;
    const computer = isComputerTool(tool);
    const { key, display } = trace;

    if (this.ledger.paused()) return refuse(pausedText);
    const state = await this.settled();
    if (state.status !== "signed_in") return refuse(computer ? texts.signInForComputer : texts.signedOut);
    const person = state.person;
    trace.person = person;

    let grant = this.grants.find(key, person.uuid);
    if (grant) trace.grant = ledgerGrant(grant);
    const organizations = await this.organizationsOf(person);
    if (grant && organizations.length > 0 && !organizations.some((o) => sameId(o.uuid, grant!.orgUuid))) {
      return refuse(texts.staleGrant(display, grant.orgName, person.email));
    }
    if (!grant) {
      const asked = await this.ask({ key, clientName, program, display, person, organizations, tool, args }, trace);
      if (typeof asked === "string") return refuse(asked);
      grant = asked;
      trace.grant = ledgerGrant(grant);
    }
    // The person may have paused every tool while this call waited for sign-in or consent.
    if (this.ledger.paused()) return refuse(pausedText);

    if (computer) {
      if (!this.grants.find(key, person.uuid)) return refuse(texts.toolNotAllowed);
      const { refused, ...answer } = await performComputerTool(tool, args, person.uuid, key, {
        computerUse: this.computerUse,
        grants: this.grants,
        paused: () => this.ledger.paused(),
        signedInUuid: () => this.person()?.uuid ?? null,
        platform: () => this.hostPlatform(),
        pushGate: () => this.pushGate(),
      });
      if (refused) trace.refused = true;
      return answer;
    }

    const api = this.scoped(person, grant.orgUuid);
    let me: AuthMe;
    try {
      me = await api.me();
    } catch (error) {
      if (this.isSignedOut(error)) return refuse(texts.signedOut);
      return failure(texts.cannotAct(grant.orgName, messageOf(error)));
    }
    if (!sameId(me.organization_uuid, grant.orgUuid) || !sameId(me.user_uuid, person.uuid)) {
      this.scopedClients.clear();
      return refuse(texts.staleIdentity(display, grant.orgName));
    }

    this.grants.touch(key, person.uuid);
    try {
      const run = toolNamed(tool);
      if (!run) throw new ToolFailure(texts.unknownTool(tool));
      const result = await run(args, this.toolContext(api, me, grant, person, key, display));
      return { text: JSON.stringify(result), isError: false };
    } catch (error) {
      if (error instanceof ToolFailure) return failure(error.message);
      if (this.isSignedOut(error)) return failure(texts.signedOut);
      return failure(texts.toolFailed(messageOf(error)));
    }
  }

  // -------------------------------------------------------------------------------------
  // Organizations, consent and scoped clients

  /** The person's organizations; loaded once when none are known, one load for all callers. */
  private async organizationsOf(person: Person): Promise<Organization[]> {
    const known = this.signIn.organizations();
    if (known.length > 0) return known;
    const loaded = this.loadedOrganizations.get(person.uuid);
    if (loaded && loaded.length > 0) return loaded;
    let load = this.organizationLoads.get(person.uuid);
    if (!load) {
      load = this.cloud(person, this.signIn.organization()?.uuid ?? null)
        .me()
        .then((me) => me.organizations ?? [])
        .catch(() => [] as Organization[])
        .then((organizations) => {
          this.organizationLoads.delete(person.uuid);
          if (organizations.length > 0) this.loadedOrganizations.set(person.uuid, organizations);
          return organizations;
        });
      this.organizationLoads.set(person.uuid, load);
    }
    return load;
  }

  private async ask(
    request: {
      key: string;
      clientName: string;
      program: string | null;
      display: string;
      person: Person;
      organizations: Organization[];
      tool: string;
      args: Record<string, unknown>;
    },
    trace: Trace,
  ): Promise<Grant | string> {
    const { key, display, person } = request;
    const current = this.signIn.organization() ?? request.organizations[0] ?? null;
    if (!current) return texts.noOrganization;
    trace.orgUuid = current.uuid;
    trace.orgName = current.name;
    // A tool that retries after a denial, or while its prompt waits, must not bring the
    // window forward or raise a notification each time.
    if (!this.consent.recentlyDenied(key) && !this.consent.isPending(key)) {
      invoke("show_window").catch(() => {});
      notifyPerson({
        id: "aitools:" + key,
        title: texts.consentTitle(display),
        body: texts.consentBody(person.email, current.name),
      });
    }
    const allowed = await this.consent.ask({
      key,
      client: request.clientName,
      program: request.program,
      email: person.email,
      orgUuid: current.uuid,
      orgName: current.name,
      tool: request.tool,
      arguments: shownArguments(request.args),
    });
    if (this.ledger.paused()) return pausedText;
    if (this.person()?.uuid !== person.uuid) return texts.accountChanged;
    if (!allowed) return texts.denied(person.email, display);
    return this.grants.allow({
      key,
      client: request.clientName,
      program: request.program,
      userUuid: person.uuid,
      email: person.email,
      orgUuid: current.uuid,
      orgName: current.name,
    });
  }

  private scoped(person: Person, organization: string): CloudApi {
    const cacheKey = person.uuid + "|" + orgKey(organization);
    let api = this.scopedClients.get(cacheKey);
    if (!api) {
      api = this.cloud(person, organization);
      this.scopedClients.set(cacheKey, api);
    }
    return api;
  }

  // -------------------------------------------------------------------------------------
  // Computer use

  /** The host's computer-use platform ("macos" where actions work). */
  hostPlatform(): Promise<string> {
    this.platform ??= invoke("computer_use_permissions")
      .then((p) => p.platform)
      .catch(() => {
        this.platform = null;
        return "other";
      });
    return this.platform;
  }

  /** Sends the host the gate for the person signed in now; the host keeps the newest epoch. */
  async pushGate(): Promise<void> {
    const person = this.person();
    await invoke("computer_use_set_gate", {
      signedIn: person !== null,
      enabled: person !== null && !this.ledger.paused() && this.computerUse.enabled(person.uuid),
      allowed: person ? this.computerUse.callerIds(person.uuid) : [],
      epoch: this.computerUse.epoch(),
    }).catch(() => {});
  }

  /**
   * After the person revoked a grant (on the AI tools page): the tool is asked again on
   * its next call, and loses computer use at once.
   */
  grantRevoked(): void {
    this.consent.forgetDenials();
    this.reconcile();
  }

  /** Takes computer use away from tools whose grant was revoked. */
  private reconcile(): void {
    const person = this.person();
    if (!person) return;
    const keys = this.grants.list(person.uuid).map((g) => g.key);
    if (!this.computerUse.reconcile(person.uuid, keys)) void this.pushGate();
  }

  private onSignInChanged(): void {
    const person = this.person();
    const uuid = person?.uuid ?? null;
    if (uuid !== this.lastPerson) {
      // Prompts asked for the previous account must not become grants of the next one.
      if (this.lastPerson !== null) this.consent.denyAll();
      this.lastPerson = uuid;
      this.scopedClients.clear();
      if (person) this.computerUse.noteUser(person.uuid);
    }
    if (person) this.reconcile();
    else void this.pushGate();
  }

  // -------------------------------------------------------------------------------------
  // Navigation

  /** Opens a target in the window and brings the window forward. */
  open(target: NavTarget): void {
    this.navigate(target);
    invoke("show_window").catch(() => {});
  }

  private windowIsIn(organization: string): boolean {
    const current = this.signIn.organization();
    return current === null || sameId(current.uuid, organization);
  }

  private toolContext(api: CloudApi, me: AuthMe, grant: Grant, person: Person, key: string, display: string): ToolContext {
    return {
      api,
      me,
      grant,
      userUuid: person.uuid,
      key,
      display,
      now: () => this.clock.now(),
      computerUse: () => ({
        enabled: this.computerUse.enabled(person.uuid),
        allowed: this.computerUse.toolAllowed(person.uuid, key),
      }),
      windowIsIn: (organization) => this.windowIsIn(organization),
      open: (target) => this.open(target),
      toast: (text) => this.toast(text),
    };
  }
}
