import { afterEach, describe, expect, it, vi } from "vitest";
import { App, sessionEndedMessage } from "./app";
import { SignInClient } from "./auth/client";
import type { AuthMe } from "./cloud/api";
import { forgetCloudClients } from "./cloud/client";
import { FakeClock } from "./test/fake_clock";
import { fakeMe } from "./test/fake_cloud";
import { FakeHost } from "./test/fake_host";
import { FakeHttp, jsonOf } from "./test/fake_http";
import { FakeTokenEndpoint, person, unsignedJwt } from "./test/fake_token_endpoint";
import { button, click, find, mount, until } from "./test/render";

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  vi.unstubAllGlobals();
  localStorage.clear();
  forgetCloudClients();
  history.replaceState(null, "", "/");
});

const api = "https://api.example.test";
const [northwind, harbor] = fakeMe.organizations;

async function start(options: { signedIn: boolean; refusedSession?: boolean }) {
  const clock = new FakeClock();
  const host = new FakeHost();
  const store = new Map<string, string>();
  if (options.signedIn) {
    store.set(
      "cognito.session",
      JSON.stringify({ accessToken: "access-0", idToken: unsignedJwt(person), refreshToken: "r", expiresAt: clock.now() + 3600e3 }),
    );
  }
  host
    .on("secure_get", ({ key }) => store.get(key) ?? null)
    .on("secure_set", ({ key, value }) => (store.set(key, value), null))
    .on("secure_delete", ({ key }) => (store.delete(key), null))
    .on("opener_open_url", () => null)
    .on("cloud_settings", () => ({
      identity_base_url: "https://auth.example.test",
      identity_client_id: "desktop",
      identity_logout_uri: "https://example.test/bye",
      cloud_api_base_url: api,
      workflow_api_base_url: "https://workflows.example.test",
      default_coding_image: "registry.example.test/coding:1",
    }));
  const http = new FakeHttp().install(host);
  let runQueries = 0;
  const provider = new FakeTokenEndpoint(clock).mount(http);
  if (options.refusedSession) provider.next({ status: 400, body: { error: "invalid_grant" } });
  http.route(api, (request) => {
    if (options.refusedSession) return { status: 401, body: { code: "unauthorized", message: "The token has expired." } };
    const org = request.headers["X-Organization"];
    if (request.url.endsWith("/api/auth/me")) return { status: 200, body: { ...fakeMe } satisfies AuthMe };
    if (request.url.endsWith("/decision.board.list")) {
      const pipelines = org === harbor.uuid ? [] : [{ id: "d1", title: "Approve invoice 1042", workflow: "billing", addressed_to_you: true, created_at: "2026-01-14T08:00:00Z", waiting_since: null }];
      return { status: 200, body: { pipelines } };
    }
    if (request.url.endsWith("/audit.workflow-run.query")) {
      expect(jsonOf(request)).toMatchObject({ is_terminal: false });
      // The run store fails the first time it is asked.
      if (++runQueries === 1) return { status: 503, body: { code: "internal", message: "The run store is not answering." } };
      return { status: 200, body: { runs: [{ id: "r1", workflow_name: "Nightly export", started_at: "2026-01-15T08:00:00Z", triggered_by: "schedule" }], total: 1 } };
    }
    return { status: 404, body: { code: "not_found", message: "No such operation." } };
  });
  host.install();
  const auth = new SignInClient(clock);
  const view = await mount(<App auth={auth} />);
  cleanup = view.unmount;
  return { ...view, http, store, host };
}

describe("app", () => {
  it("opens the frame from stored tokens, with organizations and real figures", async () => {
    localStorage.setItem(`quorvan.organization.${person.sub}`, harbor.uuid);
    const { root, http } = await start({ signedIn: true });
    await until(() => expect(root.querySelector(".person")?.textContent).toContain(person.email));
    expect(root.textContent).toContain(person.name);

    // The remembered organization is chosen, and its board is empty.
    const select = await until(() => find<HTMLSelectElement>(root, "select#organization"));
    expect(select.value).toBe(harbor.uuid);
    await until(() => expect(root.textContent).toContain("No decisions are waiting."));
    // A failing card says why and offers a retry; the other card is unaffected.
    await until(() => expect(find(root, ".card [role=alert]").textContent).toContain("The run store is not answering."));
    await click(button(root, "Retry"));
    await until(() => expect(find(root, "[data-figure=running-runs]").textContent).toBe("1"));
    expect(root.textContent).toContain("Nightly export");

    select.value = northwind.uuid;
    select.dispatchEvent(new Event("change"));
    await until(() => expect(find(root, "[data-figure=waiting-decisions]").textContent).toBe("1"));
    expect(root.textContent).toContain("Approve invoice 1042");
    expect(localStorage.getItem(`quorvan.organization.${person.sub}`)).toBe(northwind.uuid);
    expect(http.to(api + "/api/auth/me")[0].headers["X-Organization"]).toBeUndefined();
    expect(http.to(api + "/api/ops/decision.board.list").at(-1)!.headers["X-Organization"]).toBe(northwind.uuid);
  });

  it("shows the sign-in screen without stored tokens", async () => {
    const { root } = await start({ signedIn: false });
    await until(() => button(root, "Sign in"));
  });

  it("returns to the sign-in screen with a sentence when the session was refused", async () => {
    const { root, store } = await start({ signedIn: true, refusedSession: true });
    await until(() => expect(root.textContent).toContain(sessionEndedMessage));
    button(root, "Sign in");
    expect(store.has("cognito.session")).toBe(false);
  });

  it("signs out from the frame", async () => {
    const { root, store, host } = await start({ signedIn: true });
    await click(await until(() => button(root, "Sign out")));
    await until(() => button(root, "Sign in"));
    expect(root.textContent).not.toContain(sessionEndedMessage);
    await until(() => expect(host.argsOf("opener_open_url")).toHaveLength(1));
    expect(store.has("cognito.session")).toBe(false);
  });
});
