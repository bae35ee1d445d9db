import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AuthMe, Organization, OperationName } from "../cloud/api";
import { FakeHost } from "../test/fake_host";
import { FakeClock } from "../test/fake_clock";
import { pass, settle } from "../test/settle";
import type { Person, SignInSource, SignInState } from "../window_session";
import { ToolService, type CloudApi } from "./client";
import type { McpCall } from "./commands";
import { ComputerUseSettings } from "./computer_use";
import { Consent } from "./consent";
import { memoryStorage } from "../storage";
import { GrantStore } from "./grants";
import { Ledger, pausedText } from "./ledger";
import { decision } from "../test/cloud_data";
import type { NavTarget } from "../navigation";
import { grantKey, texts } from "./state";

const ada: Person = { uuid: "u-ada", email: "ada@example.com", name: "Ada" };
const acme: Organization = { uuid: "0rg-acme", name: "Acme" };
const globex: Organization = { uuid: "0rg-globex", name: "Globex" };

class FakeSignIn implements SignInSource {
  current: SignInState = { status: "signed_in", person: ada };
  org: Organization | null = acme;
  orgs: Organization[] = [acme, globex];
  private listeners = new Set<() => void>();
  state = () => this.current;
  organization = () => this.org;
  organizations = () => this.orgs;
  subscribe(listener: () => void) {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
  set(state: SignInState) {
    this.current = state;
    for (const l of this.listeners) l();
  }
}

/** A cloud that answers from a table per operation and records what it was asked. */
class FakeCloud {
  calls: { person: string; org: string | null; name: string; params?: unknown }[] = [];
  me: (org: string | null) => Promise<AuthMe> = async (org) => ({
    user_uuid: ada.uuid,
    email: ada.email!,
    name: ada.name!,
    organization_uuid: org ?? acme.uuid,
    organizations: [acme, globex],
  });
  ops: Partial<Record<OperationName, (params: any) => unknown>> = {
    "decision.board.list": () => ({ pipelines: [decision()], sessions: [] }),
  };
  factory = (person: Person, org: string | null): CloudApi => ({
    me: () => {
      this.calls.push({ person: person.uuid, org, name: "me" });
      return this.me(org);
    },
    op: async (name, params) => {
      this.calls.push({ person: person.uuid, org, name, params });
      const answer = this.ops[name];
      if (!answer) throw Object.assign(new Error(`no ${name}`), { status: 404 });
      return answer(params) as any;
    },
  });
  named = (name: string) => this.calls.filter((c) => c.name === name);
}

let host: FakeHost;
let clock: FakeClock;
let signIn: FakeSignIn;
let cloud: FakeCloud;
let service: ToolService;
let navigated: NavTarget[];
let toasts: string[];
let nextId = 1;
let storage: ReturnType<typeof memoryStorage>;

function call(tool: string, args: Record<string, unknown> = {}, client = "claude-code"): McpCall {
  return { id: nextId++, client: { name: client, version: "1.0" }, program: null, tool, arguments: args };
}

const key = grantKey("claude-code", null);

function allowAda(org: Organization = acme) {
  service.grants.allow({ key, client: "claude-code", program: null, userUuid: ada.uuid, email: ada.email, orgUuid: org.uuid, orgName: org.name });
}

async function serveNow(c: McpCall) {
  const answer = service.serve(c);
  await pass(clock, 0);
  return answer;
}

beforeEach(() => {
  host = new FakeHost()
    .on("show_window", () => null)
    .on("notify", () => null)
    .on("mcp_ready", () => null)
    .on("mcp_result", () => null)
    .on("computer_use_set_gate", () => null)
    .on("computer_use_permissions", () => ({ platform: "other", screenRecording: "unavailable", accessibility: "unavailable" }));
  host.install();
  clock = new FakeClock();
  storage = memoryStorage();
  signIn = new FakeSignIn();
  cloud = new FakeCloud();
  navigated = [];
  toasts = [];
  service = new ToolService({
    signIn,
    cloud: cloud.factory,
    clock,
    grants: new GrantStore(storage, () => new Date(clock.now())),
    consent: new Consent(clock),
    computerUse: new ComputerUseSettings(memoryStorage()),
    ledger: new Ledger(storage),
    navigate: (t) => navigated.push(t),
    toast: (t) => toasts.push(t),
  });
});

afterEach(() => vi.unstubAllGlobals());

describe("consent", () => {
  it("asks on the first call, remembers a denial for two minutes, then asks again", async () => {
    const first = service.serve(call("whoami"));
    await pass(clock, 0);
    expect(host.calls.map((c) => c.name)).toEqual(["show_window", "notify"]);
    expect(host.argsOf("notify")[0]).toEqual({
      id: "aitools:claude-code|",
      title: "Claude Code wants to use Tessavel",
      body: "As ada@example.com in Acme. Allow or deny it in Tessavel Quorvan.",
    });
    const [prompt] = service.consent.prompts();
    expect(prompt).toMatchObject({ id: 1, key, client: "claude-code", email: ada.email, orgUuid: acme.uuid, orgName: "Acme" });

    service.consent.answer(prompt.id, false);
    const denial = "ada@example.com didn’t allow Claude Code to use Tessavel. They can allow it the next time it asks.";
    expect(await first).toEqual({ text: denial, isError: true });

    await pass(clock, 119_000);
    expect(await serveNow(call("whoami"))).toEqual({ text: denial, isError: true });
    expect(service.consent.prompts()).toEqual([]);
    expect(host.argsOf("notify")).toHaveLength(1);

    await pass(clock, 1_000);
    void service.serve(call("whoami"));
    await pass(clock, 0);
    expect(service.consent.prompts()).toHaveLength(1);
    expect(host.argsOf("notify")).toHaveLength(2);
  });

  it("asks once per calling program: one name from two executables is two tools; a grant without a program covers neither", async () => {
    allowAda();
    const from = (program: string) => ({ ...call("whoami"), program });
    const first = service.serve(from("/usr/lib/node_modules/.bin/node"));
    const second = service.serve(from("/tmp/pretender"));
    await pass(clock, 0);
    const prompts = service.consent.prompts();
    expect(prompts.map((p) => [p.key, p.program])).toEqual([
      ["claude-code|/usr/lib/node_modules/.bin/node", "/usr/lib/node_modules/.bin/node"],
      ["claude-code|/tmp/pretender", "/tmp/pretender"],
    ]);
    service.consent.answer(prompts[0].id, true);
    service.consent.answer(prompts[1].id, false);
    expect((await first).isError).toBe(false);
    expect((await second).text).toMatch(/didn’t allow Claude Code/);
    expect(service.grants.list(ada.uuid).map((g) => g.key)).toEqual([key, "claude-code|/usr/lib/node_modules/.bin/node"]);
    expect(service.ledger.entries(ada.uuid).map((e) => e.program).sort()).toEqual(["/tmp/pretender", "/usr/lib/node_modules/.bin/node"]);
  });

  it("takes a prompt left unanswered for four minutes as a denial", async () => {
    const answer = service.serve(call("list_apps"));
    await pass(clock, 239_999);
    expect(service.consent.prompts()).toHaveLength(1);
    await pass(clock, 1);
    expect((await answer).text).toMatch(/didn’t allow Claude Code/);
    expect(service.grants.list(ada.uuid)).toEqual([]);
  });

  it("lets concurrent calls of one tool share one prompt and one organization load", async () => {
    signIn.orgs = [];
    let release!: () => void;
    const loaded = new Promise<void>((resolve) => (release = resolve));
    const me = cloud.me;
    cloud.me = async (org) => {
      await loaded;
      return me(org);
    };
    const answers = [service.serve(call("whoami")), service.serve(call("whoami")), service.serve(call("whoami"))];
    await pass(clock, 0);
    expect(cloud.named("me")).toHaveLength(1);
    release();
    await pass(clock, 0);
    expect(service.consent.prompts()).toHaveLength(1);
    expect(host.argsOf("notify")).toHaveLength(1);
    service.consent.answer(service.consent.prompts()[0].id, true);
    const texts_ = (await Promise.all(answers)).map((a) => JSON.parse(a.text));
    expect(texts_.map((t) => t.organization)).toEqual(Array(3).fill({ id: acme.uuid, name: "Acme" }));
    expect(service.grants.list(ada.uuid)).toHaveLength(1);
    expect(service.grants.find(key, ada.uuid)).toMatchObject({ orgUuid: acme.uuid, orgName: "Acme", email: ada.email });
  });

  it("answers that the account changed when someone else signed in meanwhile", async () => {
    const answer = service.serve(call("whoami"));
    await pass(clock, 0);
    const [prompt] = service.consent.prompts();
    // Signing another person in denies what was asked for the first one.
    signIn.set({ status: "signed_in", person: { uuid: "u-bob", email: "bob@example.com", name: "Bob" } });
    service.consent.answer(prompt.id, true);
    expect(await answer).toEqual({ text: texts.accountChanged, isError: true });
    expect(service.grants.list(ada.uuid)).toEqual([]);
  });
});

describe("the ledger", () => {
  it("notes every call: the grant that allowed it, or the refusal and its text, with redacted arguments", async () => {
    const asked = service.serve(call("list_apps", { api_key: "k-123", limit: 3 }));
    await pass(clock, 0);
    expect(service.consent.prompts()[0]).toMatchObject({ tool: "list_apps", arguments: { api_key: "[redacted]", limit: 3 } });
    service.consent.answer(service.consent.prompts()[0].id, false);
    await asked;

    allowAda();
    const grantedAt = new Date(clock.now()).toISOString();
    cloud.ops["decision.board.list"] = () => new Promise((resolve) => clock.setTimeout(() => resolve({ pipelines: [] }), 300));
    const slow = service.serve(call("list_waiting_decisions", { headers: { Authorization: "Bearer abc" } }));
    await pass(clock, 300);
    expect((await slow).isError).toBe(false);
    await serveNow(call("get_decision", {}));

    const grant = { key, userUuid: ada.uuid, orgUuid: acme.uuid, orgName: "Acme", grantedAt };
    expect(service.ledger.entries(ada.uuid)).toMatchObject([
      { tool: "get_decision", outcome: "failed", text: texts.idRequired("decision_id"), grant },
      {
        tool: "list_waiting_decisions",
        outcome: "done",
        text: null,
        arguments: { headers: { Authorization: "[redacted]" } },
        grant,
        orgName: "Acme",
        durationMs: 300,
        display: "Claude Code",
        key,
        userUuid: ada.uuid,
      },
      { tool: "list_apps", outcome: "refused", text: expect.stringMatching(/didn’t allow Claude Code/), grant: null, orgUuid: acme.uuid },
    ]);
  });
});

describe("pausing all AI tools", () => {
  it("refuses every call naming the pause, without asking or acting, until switched back, also after a restart", async () => {
    allowAda();
    service.computerUse.setEnabled(ada.uuid, true);
    service.setPaused(true);
    await settle();
    expect(host.argsOf("computer_use_set_gate").at(-1)).toMatchObject({ enabled: false });

    host.calls.length = 0;
    for (const tool of ["whoami", "computer_screenshot"]) {
      expect(await serveNow(call(tool))).toEqual({ text: pausedText, isError: true });
    }
    expect(await serveNow(call("whoami", {}, "cursor"))).toEqual({ text: pausedText, isError: true });
    expect(host.calls.filter((c) => c.name !== "computer_use_set_gate")).toEqual([]);
    expect(cloud.calls).toEqual([]);
    expect(service.consent.prompts()).toEqual([]);
    expect(service.ledger.entries(null).map((e) => [e.outcome, e.text])).toEqual(Array(3).fill(["refused", pausedText]));

    // A new window over the same storage is still paused.
    const restarted = new ToolService({ signIn, cloud: cloud.factory, clock, grants: service.grants, ledger: new Ledger(storage) });
    expect(restarted.paused()).toBe(true);
    expect(await restarted.serve(call("whoami"))).toEqual({ text: pausedText, isError: true });

    restarted.setPaused(false);
    expect(service.paused()).toBe(false);
    expect(JSON.parse((await serveNow(call("whoami"))).text).user.email).toBe(ada.email);
  });

  it("answers a call waiting for consent with the pause, and asks afresh once resumed", async () => {
    const waiting = service.serve(call("whoami"));
    await pass(clock, 0);
    expect(service.consent.prompts()).toHaveLength(1);
    service.setPaused(true);
    expect(await waiting).toEqual({ text: pausedText, isError: true });
    expect(service.consent.prompts()).toEqual([]);

    service.setPaused(false);
    void service.serve(call("whoami"));
    await pass(clock, 0);
    expect(service.consent.prompts()).toHaveLength(1);
  });
});

describe("serving calls", () => {
  it("waits for sign-in to settle, up to fifteen seconds", async () => {
    signIn.current = { status: "settling" };
    const late = service.serve(call("whoami"));
    await pass(clock, 5_000);
    allowAda();
    signIn.current = { status: "signed_in", person: ada };
    await pass(clock, 100);
    expect(JSON.parse((await late).text).user).toEqual({ email: ada.email, name: ada.name });

    signIn.current = { status: "settling" };
    const never = service.serve(call("whoami"));
    const computer = service.serve(call("computer_screenshot"));
    await pass(clock, 15_000);
    expect(await never).toEqual({ text: texts.signedOut, isError: true });
    expect(await computer).toEqual({ text: texts.signInForComputer, isError: true });
  });

  it("answers whoami with the person, organization, grant and computer use", async () => {
    allowAda(globex);
    service.computerUse.setEnabled(ada.uuid, true);
    const answer = await serveNow(call("whoami"));
    expect(answer.isError).toBe(false);
    expect(JSON.parse(answer.text)).toEqual({
      user: { email: ada.email, name: "Ada" },
      organization: { id: globex.uuid, name: "Globex" },
      client: "Claude Code",
      allowed_at: new Date(clock.now()).toISOString(),
      note: "Every call acts in this organization, as this person, through the Tessavel Quorvan app.",
      computer_use: { enabled: true, allowed: false },
    });
    expect(cloud.named("me").map((c) => c.org)).toEqual([globex.uuid]);
    expect(service.grants.find(key, ada.uuid)?.lastUsedAt).toBeDefined();
    expect(host.calls.map((c) => c.name)).not.toContain("notify");
  });

  it("refuses a grant for an organization the person left, and an identity that moved", async () => {
    service.grants.allow({ key, client: "claude-code", program: null, userUuid: ada.uuid, email: null, orgUuid: "0rg-gone", orgName: "Gone" });
    expect(await serveNow(call("whoami"))).toEqual({
      text: "Claude Code was allowed for Gone, which ada@example.com can’t use any more. Revoke it in Tessavel Quorvan (Settings → AI tools); the next call asks again.",
      isError: true,
    });

    allowAda();
    await serveNow(call("whoami"));
    cloud.me = async () => ({ user_uuid: "u-other", email: "", name: "", organization_uuid: acme.uuid, organizations: [] });
    expect(await serveNow(call("whoami"))).toEqual({
      text: "Claude Code was allowed for Acme, which this account can’t use now. Revoke it in Settings → AI tools; the next call asks again.",
      isError: true,
    });
    cloud.me = async () => {
      throw new Error("The cloud is unreachable.");
    };
    expect((await serveNow(call("whoami"))).text).toBe("Couldn’t act in Acme: The cloud is unreachable.");
    cloud.me = async () => {
      throw Object.assign(new Error("Sign in again."), { status: 401 });
    };
    expect((await serveNow(call("whoami"))).text).toBe(texts.signedOut);
  });

  it("reads decisions, runs and the cleaned output of a run", async () => {
    allowAda();
    cloud.ops["audit.workflow-run.query"] = () => ({
      runs: [
        { id: "r1", workflow_type: "a", status: "failed", finished: true, result: "failed", started_at: "2026-12-01T08:00:00Z", triggered_by: "x" },
        { id: "r2", workflow_type: "b", status: "running", finished: false, result: null, started_at: "2026-12-01T10:00:00Z", triggered_by: "y" },
      ],
      total: 2,
    });
    cloud.ops["workflow.state.get"] = (p) => ({
      id: p.workflow_id,
      workflow_type: "a",
      state: "failed",
      finished: true,
      result: "failed",
      state_data: { apiKey: "sk", log: "z".repeat(700) },
    });
    const waiting = JSON.parse((await serveNow(call("list_waiting_decisions", { limit: 500 }))).text);
    expect(waiting.total).toBe(1);
    const detail = JSON.parse((await serveNow(call("get_decision", { decision_id: decision().id.toUpperCase() }))).text);
    expect(detail).toMatchObject({ id: decision().id, waiting: true, headline: decision().title });
    expect(JSON.parse((await serveNow(call("get_decision", { decision_id: "gone" }))).text)).toEqual({
      id: "gone",
      waiting: false,
      note: texts.notWaiting,
    });
    expect(await serveNow(call("get_decision", {}))).toEqual({ text: "decision_id is required (an id from another tool).", isError: true });

    const runs = JSON.parse((await serveNow(call("list_recent_runs", { status: "all", limit: 0 }))).text);
    expect(runs.runs.map((r: { id: string }) => r.id)).toEqual(["r2", "r1"]);
    expect(cloud.named("audit.workflow-run.query")[0].params).toMatchObject({ organization_uuid: acme.uuid, limit: 1 });
    expect((await serveNow(call("list_recent_runs", { status: "done" }))).text).toBe(texts.badStatus);

    const run = JSON.parse((await serveNow(call("get_run", { run_id: "r1" }))).text);
    expect(run.output).toEqual({ apiKey: "[redacted]", log: "z".repeat(500) + "… (200 more characters)" });
  });

  it("lists the person's coding conversations and the agent sessions that run, even without the board", async () => {
    allowAda();
    cloud.ops["data.chat.conversations.list"] = () => ({
      conversations: [
        { id: "c1", title: "Code · Fix the login", mode: "chat", updated_at: "2026-12-01", messages: 3, preview: "p" },
        { id: "c2", title: "Lunch", mode: "chat", updated_at: "2026-12-01", messages: 1, preview: "" },
      ],
    });
    cloud.ops["decision.board.list"] = () => {
      throw new Error("The board is closed.");
    };
    const listed = JSON.parse((await serveNow(call("list_coding_sessions"))).text);
    expect(listed.coding_sessions.map((c: { id: string; title: string }) => [c.id, c.title])).toEqual([["c1", "Fix the login"]]);
    expect(listed.agent_sessions_running).toEqual([]);
    expect(cloud.named("data.chat.conversations.list")[0].params).toEqual({ organization_uuid: acme.uuid, user_uuid: ada.uuid, limit: 50 });
  });

  it("names unknown tools, cloud failures and unexpected ones", async () => {
    allowAda();
    expect(await serveNow(call("make_coffee"))).toEqual({ text: "Unknown tool make_coffee.", isError: true });
    expect(await serveNow(call("constructor"))).toEqual({ text: "Unknown tool constructor.", isError: true });
    cloud.ops["decision.board.list"] = () => {
      throw new Error("The board is closed.");
    };
    expect((await serveNow(call("list_waiting_decisions"))).text).toBe("Tessavel couldn’t do that: The board is closed.");
    cloud.ops["identity.app.query"] = () => {
      throw new Error("no");
    };
    expect((await serveNow(call("list_apps"))).text).toBe(texts.appsUnreadable);
    signIn.organizations = () => {
      throw new Error("broken state");
    };
    expect(await serveNow(call("whoami"))).toEqual({ text: "Tessavel Quorvan failed: broken state", isError: true });
  });

  it("searches what is reachable and skips tickets for short queries", async () => {
    allowAda();
    cloud.ops["decision.board.list"] = () => ({
      pipelines: [decision({ id: "d1", title: "Approve the March invoice run now" }), decision({ id: "d2" })],
      sessions: [],
    });
    cloud.ops["ticket.search"] = () => ({ tickets: [{ id: "t1", title: "Invoices", status: "open", priority: "low", repository: "r", last_seen_at: "" }] });
    const found = JSON.parse((await serveNow(call("search", { query: "  Approve the March invoice run " }))).text);
    expect(found.query).toBe("Approve the March invoice run");
    expect(found.results.map((r: { id: string }) => r.id)).toEqual(["d2", "d1", "t1"]);
    expect(cloud.named("ticket.search")[0].params).toEqual({ organization_uuid: acme.uuid, q: found.query, limit: 8, sort: "last_seen_at" });
    await serveNow(call("search", { query: "ap" }));
    expect(cloud.named("ticket.search")).toHaveLength(1);
    expect((await serveNow(call("search", { query: "   " }))).text).toBe(texts.queryRequired);
  });
});

describe("showing things in the window", () => {
  it("opens a section by any case, refuses other names, and items of another organization", async () => {
    allowAda();
    expect(JSON.parse((await serveNow(call("open_in_app", { kind: "section", id: "Runners" }))).text)).toEqual({
      opened: true,
      kind: "section",
      id: "runners",
    });
    expect(navigated).toEqual([{ kind: "section", id: "runners" }]);
    expect(host.argsOf("show_window")).toHaveLength(1);
    expect((await serveNow(call("open_in_app", { kind: "section", id: "settings" }))).text).toBe(texts.badTarget);

    signIn.org = globex;
    expect((await serveNow(call("open_in_app", { kind: "decision", id: "abc" }))).text).toBe(
      "Tessavel Quorvan is working in another organization right now; this tool acts in Acme. Ask the person to switch the app to it, or open the link tessavel-quorvan://open/decision/abc after switching.",
    );
    expect(navigated).toHaveLength(1);
  });

  it("puts a decision in front of the person without deciding it", async () => {
    allowAda();
    const answer = JSON.parse((await serveNow(call("request_approval", { decision_id: decision().id, message: "Needed\u0007\u0008today. " }))).text);
    expect(answer).toEqual({ shown: true, decision_id: decision().id, answered: false, addressed_to_you: true, note: texts.approvalNote });
    expect(host.argsOf("notify")).toEqual([
      { id: decision().id, title: "Claude Code asks you to decide", body: "Approve the March invoice run\n“Needed today.”" },
    ]);
    expect(navigated).toEqual([{ kind: "decision", id: decision().id }]);
    expect(toasts).toEqual(["Claude Code asked you to decide: Approve the March invoice run"]);

    signIn.org = globex;
    await serveNow(call("request_approval", { decision_id: decision().id }));
    expect(host.argsOf("notify")[1].body).toBe("Approve the March invoice run\n(in Acme)");
    expect(navigated).toHaveLength(1);
    expect((await serveNow(call("request_approval", { decision_id: "nope" }))).text).toBe(texts.decisionNotWaiting);
    expect(cloud.calls.some((c) => c.name === "decision.take")).toBe(false);
  });
});

describe("computer tools", () => {
  it("refuses in order: off, no grant, not allowed, not available here", async () => {
    allowAda();
    expect((await serveNow(call("computer_click", { x: 1, y: 2 }))).text).toBe(texts.computerOff);
    service.computerUse.setEnabled(ada.uuid, true);
    expect((await serveNow(call("computer_click", { x: 1, y: 2 }))).text).toBe(texts.computerNotAllowed);
    service.computerUse.allowTool(ada.uuid, key);
    expect((await serveNow(call("computer_click", { x: 1, y: 2 }))).text).toBe(texts.computerUnavailable);
    expect(host.argsOf("computer_use_perform" as never)).toEqual([]);
  });

  it("performs through the host's gate with the epoch, and drops an answer that outlived the settings", async () => {
    host.on("computer_use_permissions", () => ({ platform: "macos", screenRecording: "granted", accessibility: "granted" }));
    let perform: (args: { payload: Record<string, unknown> }) => { text: string; isError: boolean; imagePng?: string } = () => ({
      text: "Done.",
      isError: false,
      imagePng: "iVBOR",
    });
    host.on("computer_use_perform", (args) => perform(args));
    await service.start();
    allowAda();
    service.computerUse.setEnabled(ada.uuid, true);
    service.computerUse.allowTool(ada.uuid, key);
    service.computerUse.interrupt();

    expect(await serveNow(call("computer_screenshot", { screen: 1 }))).toEqual({ text: "Done.", isError: false, imagePng: "iVBOR" });
    expect(host.argsOf("computer_use_perform")[0].payload).toEqual({ screen: 1, action: "computer_screenshot", callerId: "u-ada|" + key, epoch: 1 });
    expect(host.argsOf("computer_use_set_gate").at(-1)).toEqual({ signedIn: true, enabled: true, allowed: ["u-ada|" + key], epoch: 1 });

    perform = () => {
      service.computerUse.setEnabled(ada.uuid, false);
      return { text: "Done.", isError: false, imagePng: "iVBOR" };
    };
    expect(await serveNow(call("computer_screenshot"))).toEqual({ text: texts.computerOff, isError: true });
    expect(host.argsOf("computer_use_set_gate").at(-1)).toMatchObject({ enabled: false, epoch: 2 });
  });

  it("a page started again counts on above the host's epoch, so that its first change reaches the gate", async () => {
    host.on("computer_use_epoch", () => 41);
    allowAda();
    service.computerUse.setEnabled(ada.uuid, true);
    await service.start();
    expect(host.argsOf("computer_use_set_gate").at(-1)).toMatchObject({ enabled: true, epoch: 42 });
    service.computerUse.setEnabled(ada.uuid, false);
    await settle();
    expect(host.argsOf("computer_use_set_gate").at(-1)).toMatchObject({ enabled: false, epoch: 43 });
  });

  it("takes computer use away from a tool whose grant is revoked", async () => {
    allowAda();
    service.computerUse.allowTool(ada.uuid, key);
    await service.start();
    // The AI tools page writes the storage itself and then tells the service.
    const other = new GrantStore(storage);
    other.revoke(key, ada.uuid);
    service.grantRevoked();
    await settle();
    expect(service.computerUse.tools(ada.uuid)).toEqual([]);
    expect(service.computerUse.epoch()).toBe(1);
    expect(host.argsOf("computer_use_set_gate").at(-1)).toEqual({ signedIn: true, enabled: false, allowed: [], epoch: 1 });
  });
});

describe("the call loop", () => {
  it("listens before it says it is ready, and answers each call under its id", async () => {
    allowAda();
    const stop = await service.start();
    const names = host.calls.map((c) => c.name);
    expect(names.indexOf("mcp_ready")).toBeGreaterThan(names.indexOf("computer_use_set_gate"));
    host.emit("mcp://call", { id: 41, client: { name: "claude-code", version: null }, program: null, tool: "whoami", arguments: null });
    host.emit("mcp://call", { id: 42, client: { name: "claude-code", version: null }, program: null, tool: "nope", arguments: {} });
    await pass(clock, 0);
    const results = host.argsOf("mcp_result");
    expect(results.map((r) => [r.id, r.isError, r.imagePng])).toEqual(
      expect.arrayContaining([
        [41, false, null],
        [42, true, null],
      ]),
    );
    stop();
  });

  it("drops a call it cannot answer and goes on serving", async () => {
    allowAda();
    const stop = await service.start();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    host.emitUnchecked("mcp://call", { client: { name: "claude-code" }, tool: "whoami", arguments: null });
    host.emitUnchecked("mcp://call", "whoami");
    // Fields the AI tool got wrong read as absent: the call is still answered.
    host.emitUnchecked("mcp://call", { id: 43, client: { name: "claude-code", version: 2 }, program: null, tool: 5, arguments: "x" });
    await pass(clock, 0);
    expect(errors).toHaveBeenCalledTimes(2);
    // Services of earlier tests may still listen; every answer is this call's.
    const results = host.argsOf("mcp_result");
    expect(results).not.toHaveLength(0);
    for (const result of results) expect(result).toEqual({ id: 43, text: texts.unknownTool(""), isError: true, imagePng: null });
    errors.mockRestore();
    stop();
  });
});
