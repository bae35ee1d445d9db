import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeClock } from "../test/fake_clock";
import { FakeHost } from "../test/fake_host";
import { FakeHttp, formOf } from "../test/fake_http";
import { FakeTokenEndpoint, person, unsignedJwt } from "../test/fake_token_endpoint";
import { cancelledMessage, SignInClient } from "./client";
import type { StoredTokens } from "./state";

afterEach(() => vi.unstubAllGlobals());

const settings = {
  identity_base_url: "https://auth.example.test",
  identity_client_id: "desktop-test",
  identity_logout_uri: "https://example.test/signed-out",
  cloud_api_base_url: "https://api.example.test",
  workflow_api_base_url: "https://workflows.example.test",
  default_coding_image: "registry.example.test/coding:1",
};
const pair = { verifier: "V".repeat(43), challenge: "C".repeat(43), state: "S".repeat(22) };
const callback = "http://127.0.0.1:5190/auth/callback";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** Lets every queued promise callback run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup(stored?: StoredTokens | string) {
  const clock = new FakeClock();
  const host = new FakeHost();
  const store = new Map<string, string>();
  if (stored !== undefined) store.set("cognito.session", typeof stored === "string" ? stored : JSON.stringify(stored));
  // The browser: each loopback_wait resolves with the redirect the test hands it.
  let browser = deferred<string>();
  let port = 5190;
  host
    .on("secure_get", ({ key }) => store.get(key) ?? null)
    .on("secure_set", ({ key, value }) => (store.set(key, value), null))
    .on("secure_delete", ({ key }) => (store.delete(key), null))
    .on("cloud_settings", () => settings)
    .on("pkce_pair", () => pair)
    .on("loopback_listen", () => {
      const id = String(port);
      port = port === 5190 ? 5174 : 5190;
      return { id, redirect_uri: `http://127.0.0.1:${id}/auth/callback` };
    })
    .on("loopback_wait", () => browser.promise)
    .on("opener_open_url", () => null);
  const http = new FakeHttp().install(host);
  const provider = new FakeTokenEndpoint(clock, settings.identity_base_url).mount(http);
  host.install();
  const client = new SignInClient(clock);
  const stores = () => host.calls.filter((c) => c.name === "secure_set").length;
  return {
    clock,
    host,
    http,
    provider,
    client,
    store,
    stores,
    stored: () => JSON.parse(store.get("cognito.session") ?? "null") as StoredTokens | null,
    redirect(url: string) {
      browser.resolve(url);
      browser = deferred<string>();
    },
    failListener(message: string) {
      browser.reject(new Error(message));
      browser = deferred<string>();
    },
  };
}

function session(clock: FakeClock, expiresInSecs: number, refreshToken: string | null = "refresh-0"): StoredTokens {
  return {
    accessToken: "access-0",
    idToken: unsignedJwt(person),
    ...(refreshToken ? { refreshToken } : {}),
    expiresAt: clock.now() + expiresInSecs * 1000,
  };
}

describe("sign in", () => {
  it("opens the authorize page, checks the redirect, exchanges the code and stores the tokens", async () => {
    const t = setup();
    const links: string[] = [];
    const signingIn = t.client.signIn({ onLink: (url) => links.push(url) });
    await settle();

    expect(t.host.argsOf("loopback_listen")).toEqual([
      { redirectUris: ["http://127.0.0.1:5190/auth/callback", "http://127.0.0.1:5174/auth/callback"], timeoutSecs: 300 },
    ]);
    const opened = t.host.argsOf("opener_open_url").map((a) => a.url);
    expect(opened).toEqual(links);
    const authorize = new URL(opened[0]);
    expect(authorize.pathname).toBe("/oauth2/authorize");
    expect(authorize.searchParams.get("redirect_uri")).toBe(callback);
    expect(authorize.searchParams.get("state")).toBe(pair.state);
    expect(authorize.searchParams.get("code_challenge")).toBe(pair.challenge);

    t.redirect(`${callback}?code=the-code&state=${pair.state}`);
    await signingIn;

    const tokenRequest = t.http.to(settings.identity_base_url + "/oauth2/token")[0];
    expect(tokenRequest.method).toBe("POST");
    expect(tokenRequest.headers["Content-Type"]).toBe("application/x-www-form-urlencoded");
    expect(formOf(tokenRequest)).toEqual({
      grant_type: "authorization_code",
      client_id: "desktop-test",
      code: "the-code",
      redirect_uri: callback,
      code_verifier: pair.verifier,
    });
    expect(t.stored()).toMatchObject({ refreshToken: "refresh-1", expiresAt: t.clock.now() + 3_600_000 });
    expect(t.client.isSignedIn()).toBe(true);
    expect(t.client.claims()).toMatchObject({ name: person.name, email: person.email });
  });

  it.each([
    ["another state", `${callback}?code=c&state=forged`, "Sign-in state mismatch — please try again."],
    ["an error with a description", `${callback}?error=access_denied&error_description=Access+was+denied.`, "Access was denied."],
    ["an error without a description", `${callback}?error=server_error`, "server_error"],
    ["no code", `${callback}?state=${pair.state}`, "The sign-in page returned no code."],
  ])("a redirect with %s fails and stores nothing", async (_name, url, message) => {
    const t = setup();
    const signingIn = t.client.signIn();
    await settle();
    t.redirect(url);
    await expect(signingIn).rejects.toThrow(message);
    expect(t.provider.grants).toEqual([]);
    expect(t.stores()).toBe(0);
    expect(t.client.isSignedIn()).toBe(false);
  });

  it("passes on the listener's error and the provider's refusal of the code", async () => {
    const t = setup();
    const first = t.client.signIn();
    await settle();
    t.failListener("sign-in timed out");
    await expect(first).rejects.toThrow("sign-in timed out");

    t.provider.next({ status: 400, body: { error: "invalid_grant", error_description: "The code was already used." } });
    const second = t.client.signIn();
    await settle();
    t.redirect(`${callback}?code=c&state=${pair.state}`);
    await expect(second).rejects.toThrow("The code was already used.");
    expect(t.stores()).toBe(0);
  });

  it("after a cancel, tries again on the listener still waiting, and on a fresh one once it has little time left", async () => {
    const t = setup();
    const abort = new AbortController();
    const first = t.client.signIn({ signal: abort.signal });
    await settle();
    abort.abort();
    await expect(first).rejects.toThrow(cancelledMessage);

    t.clock.advance(60_000);
    const again = new AbortController();
    const second = t.client.signIn({ signal: again.signal });
    await settle();
    expect(t.host.argsOf("loopback_listen")).toHaveLength(1);
    expect(t.host.argsOf("loopback_wait")).toHaveLength(1);
    again.abort();
    await expect(second).rejects.toThrow(cancelledMessage);

    // 200 s after the first listener began it has 100 s left: a new one takes the other port.
    t.clock.advance(140_000);
    const third = t.client.signIn();
    await settle();
    expect(t.host.argsOf("loopback_listen")).toHaveLength(2);
    const link = new URL(t.host.argsOf("opener_open_url").at(-1)!.url);
    expect(link.searchParams.get("redirect_uri")).toBe("http://127.0.0.1:5174/auth/callback");
    t.redirect(`http://127.0.0.1:5174/auth/callback?code=c&state=${pair.state}`);
    await third;
    expect(t.client.isSignedIn()).toBe(true);
  });
});

describe("access token", () => {
  it("uses a token that expires in 10 minutes and refreshes one that expires in 100 s", async () => {
    const t = setup();
    t.store.set("cognito.session", JSON.stringify(session(t.clock, 600)));
    await expect(t.client.accessToken()).resolves.toBe("access-0");
    expect(t.provider.grants).toEqual([]);

    const soon = setup(session(t.clock, 100));
    const fresh = await soon.client.accessToken();
    expect(fresh).not.toBe("access-0");
    expect(soon.provider.grants).toEqual([{ grant_type: "refresh_token", client_id: "desktop-test", refresh_token: "refresh-0" }]);
    expect(soon.stored()).toMatchObject({ accessToken: fresh, refreshToken: "refresh-1" });
  });

  it("keeps the refresh token when the answer brings no new one", async () => {
    const t = setup(session(new FakeClock(), 0));
    t.provider.next((form) => t.provider.issue(form, false));
    await t.client.accessToken();
    expect(t.stored()?.refreshToken).toBe("refresh-0");
  });

  it("a refresh refused with 400 signs out and tells the listeners", async () => {
    const t = setup(session(new FakeClock(), 0));
    const told = vi.fn();
    t.client.onTokensDropped(told);
    t.provider.next({ status: 400, body: { error: "invalid_grant" } });
    await expect(t.client.accessToken()).rejects.toThrow("You are signed out.");
    expect(t.store.has("cognito.session")).toBe(false);
    expect(told).toHaveBeenCalledTimes(1);
    expect(t.client.isSignedIn()).toBe(false);
    await expect(t.client.accessToken()).rejects.toThrow("You are signed out.");
    expect(t.provider.grants).toHaveLength(1);
  });

  it.each([
    [
      "429",
      { status: 429, body: { error: "slow_down" }, headers: [["retry-after", "30"]] as [string, string][] },
      "Tessavel’s sign-in service is getting too many requests from this computer (HTTP 429). Try again in 30 seconds.",
    ],
    ["503", { status: 503, body: "busy" }, "Tessavel’s sign-in service is unavailable right now (HTTP 503). Try again in a moment."],
  ])("a refresh answered %s fails this call only and keeps the tokens", async (_name, answer, message) => {
    const t = setup(session(new FakeClock(), 0));
    const told = vi.fn();
    t.client.onTokensDropped(told);
    t.provider.next(answer);
    await expect(t.client.accessToken()).rejects.toThrow(message);
    expect(t.stored()?.refreshToken).toBe("refresh-0");
    expect(told).not.toHaveBeenCalled();
    await expect(t.client.accessToken()).resolves.toEqual(expect.any(String));
  });

  it("a network failure during a refresh leaves the person signed in", async () => {
    const t = setup(session(new FakeClock(), 0));
    t.provider.next(() => {
      throw new Error("the request failed: Couldn't connect to server");
    });
    await expect(t.client.accessToken()).rejects.toThrow("Couldn't connect to server");
    expect(t.client.isSignedIn()).toBe(true);
    expect(t.stored()?.refreshToken).toBe("refresh-0");
  });

  it("answers refreshed tokens that the store cannot keep, and fails a sign-in it cannot keep", async () => {
    const t = setup(session(new FakeClock(), 0));
    t.host.on("secure_set", () => {
      throw new Error("The keyring is locked.");
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(t.client.accessToken()).resolves.not.toBe("access-0");

    const fresh = setup();
    fresh.host.on("secure_set", () => {
      throw new Error("The keyring is locked.");
    });
    const signingIn = fresh.client.signIn();
    await settle();
    fresh.redirect(`${callback}?code=c&state=${pair.state}`);
    await expect(signingIn).rejects.toThrow("The keyring is locked.");
    expect(fresh.client.isSignedIn()).toBe(false);
  });

  it("without a refresh token, an expiring token signs out", async () => {
    const t = setup(session(new FakeClock(), 30, null));
    await expect(t.client.accessToken()).rejects.toThrow("You are signed out.");
    expect(t.provider.grants).toEqual([]);
    expect(t.store.has("cognito.session")).toBe(false);
  });

  it("concurrent callers share one refresh, and a forced refresh refreshes a valid token", async () => {
    const t = setup(session(new FakeClock(), 100));
    const held = t.provider.hold();
    const callers = [t.client.accessToken(), t.client.accessToken(), t.client.accessToken(true)];
    await settle();
    held.release();
    const tokens = await Promise.all(callers);
    expect(new Set(tokens).size).toBe(1);
    expect(t.provider.grants).toHaveLength(1);

    await t.client.accessToken(true);
    expect(t.provider.grants).toHaveLength(2);
  });

  it("a sign-out during a refresh in flight wins: nothing is stored", async () => {
    const t = setup(session(new FakeClock(), 0));
    const held = t.provider.hold();
    const refreshing = t.client.accessToken();
    await settle();
    await t.client.signOut();
    held.release();
    await expect(refreshing).rejects.toThrow("You are signed out.");
    expect(t.stores()).toBe(0);
    expect(t.store.has("cognito.session")).toBe(false);
    expect(t.client.isSignedIn()).toBe(false);
  });

  // A page replaced mid-refresh (a reload, a restarted web process) has spent the stored
  // refresh token; the page after it must use that refresh's answer, not send it again.
  it("a page that replaces one mid-refresh waits for that refresh and signs in with its tokens", async () => {
    const t = setup(session(new FakeClock(), 0));
    const held = t.provider.hold();
    void t.client.accessToken().catch(() => undefined);
    await settle();
    const next = new SignInClient(t.clock);
    const loading = next.load();
    await settle();
    held.release();
    await loading;
    const token = await next.accessToken();
    expect(token).not.toBe("access-0");
    expect(t.provider.grants.map((g) => g.refresh_token)).toEqual(["refresh-0"]);
    expect(t.stored()).toMatchObject({ accessToken: token, refreshToken: "refresh-1" });
    expect(t.host.argsOf("http_fetch").map((a) => a.keepAs)).toEqual(["token_refresh"]);
  });

  it("a page after a sign-out that came during a refresh stays signed out", async () => {
    const t = setup(session(new FakeClock(), 0));
    const held = t.provider.hold();
    void t.client.accessToken().catch(() => undefined);
    await settle();
    void t.client.signOut();
    await settle();
    const next = new SignInClient(t.clock);
    const loading = next.load();
    held.release();
    await loading;
    expect(next.isSignedIn()).toBe(false);
    expect(t.store.has("cognito.session")).toBe(false);
  });

  it("restarting with stored tokens means signed in; unreadable text means signed out", async () => {
    const clock = new FakeClock();
    const kept = setup(session(clock, -3600));
    await kept.client.load();
    expect(kept.client.isSignedIn()).toBe(true);
    expect(kept.client.claims().email).toBe(person.email);

    const broken = setup("{not json");
    await broken.client.load();
    expect(broken.client.isSignedIn()).toBe(false);
    await expect(broken.client.accessToken()).rejects.toThrow("You are signed out.");
  });
});

describe("sign out", () => {
  it("deletes the tokens, opens the logout page and revokes the refresh token", async () => {
    const t = setup(session(new FakeClock(), 600));
    await t.client.signOut();
    expect(t.store.has("cognito.session")).toBe(false);
    const logout = new URL(t.host.argsOf("opener_open_url")[0].url);
    expect(logout.origin + logout.pathname).toBe("https://auth.example.test/logout");
    expect(Object.fromEntries(logout.searchParams)).toEqual({
      client_id: "desktop-test",
      logout_uri: "https://example.test/signed-out",
    });
    expect(t.provider.revocations).toEqual([{ token: "refresh-0", client_id: "desktop-test" }]);
    expect(t.client.isSignedIn()).toBe(false);
  });

  it("gives up on a revoke that takes more than 8 s, cancelling it", async () => {
    const t = setup(session(new FakeClock(), 600));
    t.http.route(settings.identity_base_url + "/oauth2/revoke", () => new Promise(() => undefined));

    let done = false;
    const signingOut = t.client.signOut().then(() => (done = true));
    await settle();
    t.clock.advance(7_999);
    await settle();
    expect(done).toBe(false);
    t.clock.advance(1);
    await signingOut;
    const revoke = t.http.to(settings.identity_base_url + "/oauth2/revoke")[0];
    expect(t.http.cancelled).toEqual([revoke.requestId]);
  });

  it("ignores failures of the store, the browser and the provider", async () => {
    const t = setup(session(new FakeClock(), 600));
    t.host
      .on("secure_delete", () => {
        throw new Error("the keyring is locked");
      })
      .on("opener_open_url", () => {
        throw new Error("no browser");
      });
    t.http.route("", () => {
      throw new Error("the request failed");
    });
    await expect(t.client.signOut()).resolves.toBeUndefined();
    expect(t.client.isSignedIn()).toBe(false);
  });
});
