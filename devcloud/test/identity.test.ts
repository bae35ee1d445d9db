// The identity provider over HTTP, driven as the desktop program and a browser drive it.

import assert from "node:assert/strict";
import { createPublicKey, verify } from "node:crypto";
import { after, before, describe, test } from "node:test";
import type { DevCloud } from "../src/server";
import {
  Browser,
  api,
  authorize,
  authorizeUrl,
  claimsOf,
  clientId,
  ines,
  logoutUri,
  mara,
  pkcePair,
  redirectUri,
  seed,
  signIn,
  signInForms,
  startTestCloud,
  tokenRequest,
  tobi,
  type Tokens,
} from "./support";

let cloud: DevCloud;
before(async () => {
  cloud = await startTestCloud();
});
after(() => cloud.close());

async function codeFor(person = mara, redirect = redirectUri) {
  const pkce = pkcePair();
  const landing = await authorize(cloud, new Browser(), pkce, person, redirect);
  return { pkce, code: landing.searchParams.get("code") ?? "", landing };
}

async function errorOf(response: Response): Promise<unknown> {
  return ((await response.json()) as { error?: unknown }).error;
}

function refresh(refreshToken: string) {
  return tokenRequest(cloud, { grant_type: "refresh_token", client_id: clientId, refresh_token: refreshToken });
}

describe("sign-in with the authorization code and PKCE", () => {
  test("the sign-in page lists every seeded person, and the chosen one gets tokens with their claims", async () => {
    const browser = new Browser();
    const pkce = pkcePair();
    const page = await browser.follow(authorizeUrl(cloud, pkce), cloud.identityBaseUrl);
    assert.equal(page.response.status, 200);
    const html = await page.response.text();
    assert.deepEqual(signInForms(html).people, [mara.user_uuid, tobi.user_uuid, ines.user_uuid]);
    assert.match(html, /Inês Ferraz/);

    const landing = await authorize(cloud, browser, pkce, tobi);
    assert.equal(landing.origin + landing.pathname, redirectUri);
    assert.equal(landing.searchParams.get("state"), pkce.state, "state is echoed");

    const response = await tokenRequest(cloud, {
      grant_type: "authorization_code",
      client_id: clientId,
      code: landing.searchParams.get("code") ?? "",
      redirect_uri: redirectUri,
      code_verifier: pkce.verifier,
    });
    assert.equal(response.status, 200);
    const tokens = (await response.json()) as Tokens;
    assert.equal(typeof tokens.access_token, "string");
    assert.equal(typeof tokens.refresh_token, "string", "a refresh token without offline_access");
    assert.equal(tokens.expires_in, 300, "the seed's access-token lifetime");
    const claims = claimsOf(tokens.id_token);
    assert.equal(claims.email, tobi.email);
    assert.equal(claims.name, tobi.name);
    assert.equal(claims.aud, clientId);

    const me = await api(cloud, "/api/auth/me", { token: tokens.access_token });
    assert.equal(me.status, 200);
    assert.equal(me.json.email, tobi.email);
  });

  test("people's names and emails are escaped on the sign-in page", async () => {
    const hostile = { ...mara, name: `<script>alert(1)</script> & "Co"`, email: "o'hara@example.com" };
    const other = await startTestCloud({ seed: { ...seed, people: [hostile] } });
    try {
      const page = await new Browser().follow(authorizeUrl(other, pkcePair()), other.identityBaseUrl);
      const html = await page.response.text();
      assert.doesNotMatch(html, /<script>/);
      assert.match(html, /&lt;script&gt;alert\(1\)&lt;\/script&gt; &amp; &quot;Co&quot;/);
      assert.match(html, /o&#39;hara@example.com/);
    } finally {
      await other.close();
    }
  });

  test("Cancel on the sign-in page sends the browser back with access_denied and the state", async () => {
    const browser = new Browser();
    const pkce = pkcePair();
    const page = await browser.follow(authorizeUrl(cloud, pkce), cloud.identityBaseUrl);
    const { action } = signInForms(await page.response.text());
    const cancelled = await browser.follow(new URL(action, page.url).toString(), cloud.identityBaseUrl, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "cancel=1",
    });
    const landing = new URL(cancelled.url);
    assert.equal(landing.origin + landing.pathname, redirectUri);
    assert.equal(landing.searchParams.get("error"), "access_denied");
    assert.equal(landing.searchParams.get("error_description"), "Sign-in was cancelled.");
    assert.equal(landing.searchParams.get("state"), pkce.state);
    assert.equal(landing.searchParams.get("code"), null);
  });

  test("a sign-in page whose interaction is unknown or gone says so", async () => {
    const browser = new Browser();
    const pkce = pkcePair();
    const page = await browser.follow(authorizeUrl(cloud, pkce), cloud.identityBaseUrl);
    const { action } = signInForms(await page.response.text());
    const choose = () =>
      browser.follow(new URL(action, page.url).toString(), cloud.identityBaseUrl, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ person: mara.user_uuid }).toString(),
      });
    assert.ok(new URL((await choose()).url).searchParams.get("code"));
    const twice = (await choose()).response;
    assert.equal(twice.status, 400, "the interaction is finished");
    assert.match(await twice.text(), /This sign-in has expired/);
    const stranger = await new Browser().fetch(new URL(action, page.url).toString());
    assert.equal(stranger.status, 400, "no interaction cookie");
  });

  test("the second registered redirect URI works too", async () => {
    const second = "http://127.0.0.1:5174/auth/callback";
    const { landing } = await codeFor(mara, second);
    assert.equal(landing.origin + landing.pathname, second);
    assert.ok(landing.searchParams.get("code"));
  });

  test("a redirect URI that is not exactly a registered one gets an error page, not a redirect", async () => {
    for (const uri of [
      "http://127.0.0.1:5191/auth/callback",
      "http://localhost:5190/auth/callback",
      "http://127.0.0.1:5190/auth/callback/",
      "http://127.0.0.1:5190/other",
    ]) {
      const response = await new Browser().fetch(authorizeUrl(cloud, pkcePair(), { redirect_uri: uri }));
      assert.equal(response.status, 400, uri);
      assert.equal(response.headers.get("location"), null, uri);
    }
  });

  test("an authorization request without an S256 challenge is refused back to the client", async () => {
    const cases: Record<string, string | null>[] = [
      { code_challenge: null, code_challenge_method: null },
      { code_challenge_method: "plain" },
    ];
    for (const overrides of cases) {
      const pkce = pkcePair();
      const response = await new Browser().fetch(authorizeUrl(cloud, pkce, overrides));
      const location = new URL(response.headers.get("location") ?? "", cloud.identityBaseUrl);
      assert.equal(location.origin + location.pathname, redirectUri, JSON.stringify(overrides));
      assert.equal(location.searchParams.get("error"), "invalid_request");
      assert.equal(location.searchParams.get("state"), pkce.state);
    }
  });

  test("the code is refused without the verifier or with a wrong one", async () => {
    for (const verifier of [null, pkcePair().verifier]) {
      const { code } = await codeFor();
      const form: Record<string, string> = {
        grant_type: "authorization_code",
        client_id: clientId,
        code,
        redirect_uri: redirectUri,
      };
      if (verifier !== null) form.code_verifier = verifier;
      const response = await tokenRequest(cloud, form);
      assert.equal(response.status, 400, `verifier ${verifier === null ? "missing" : "wrong"}`);
      assert.equal((await errorOf(response)), "invalid_grant");
    }
  });

  test("a code works once", async () => {
    const { code, pkce } = await codeFor();
    const form = { grant_type: "authorization_code", client_id: clientId, code, redirect_uri: redirectUri, code_verifier: pkce.verifier };
    assert.equal((await tokenRequest(cloud, form)).status, 200);
    assert.equal((await tokenRequest(cloud, form)).status, 400);
  });
});

describe("refresh and revocation", () => {
  test("a refresh rotates the refresh token, and the used one is refused afterwards", async () => {
    const tokens = await signIn(cloud, mara);
    const first = await refresh(tokens.refresh_token);
    assert.equal(first.status, 200);
    const renewed = (await first.json()) as Tokens;
    assert.notEqual(renewed.refresh_token, tokens.refresh_token);
    assert.notEqual(renewed.access_token, tokens.access_token);
    assert.equal(claimsOf(renewed.id_token).email, mara.email);

    const reused = await refresh(tokens.refresh_token);
    assert.equal(reused.status, 400);
    assert.equal((await errorOf(reused)), "invalid_grant");
  });

  test("revoking the refresh token ends the grant: no refresh, and its access token is refused", async () => {
    const tokens = await signIn(cloud, ines);
    const revoke = await fetch(new URL("/oauth2/revoke", cloud.identityBaseUrl), {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ token: tokens.refresh_token, client_id: clientId }).toString(),
    });
    assert.equal(revoke.status, 200);
    assert.equal((await refresh(tokens.refresh_token)).status, 400);
    assert.equal((await api(cloud, "/api/auth/me", { token: tokens.access_token })).status, 401);

    const requests = (await api(cloud, "/__test/requests")).json.requests;
    assert.ok(requests.some((entry: { endpoint?: string }) => entry.endpoint === "revoke"));
    assert.ok(requests.some((entry: { grant_type?: string }) => entry.grant_type === "refresh_token"));
  });
});

describe("access tokens as a real provider issues them", () => {
  const control = (path: string, body: unknown) => api(cloud, path, { body: JSON.stringify(body) });
  after(() =>
    control("/__test/tokens", { access_token_ttl_seconds: seed.access_token_ttl_seconds, rotate_refresh_tokens: true, answer_delay_ms: 0 }),
  );

  test("an access token is a JWT signed with the provider's published key, refused once tampered with or expired", async () => {
    assert.equal((await control("/__test/tokens", { access_token_ttl_seconds: 1 })).status, 200);
    const tokens = await signIn(cloud, mara);
    const [header, payload, signature] = tokens.access_token.split(".");
    const jwks = (await (await fetch(new URL("/oauth2/jwks", cloud.identityBaseUrl))).json()) as { keys: { kid: string }[] };
    const head = JSON.parse(Buffer.from(header, "base64url").toString());
    const key = createPublicKey({ key: jwks.keys.find((k) => k.kid === head.kid) as never, format: "jwk" });
    assert.ok(verify("sha256", Buffer.from(`${header}.${payload}`), key, Buffer.from(signature, "base64url")));
    const claims = claimsOf(tokens.access_token);
    assert.equal(claims.sub, mara.user_uuid);
    assert.equal(claims.client_id, clientId);
    assert.equal(tokens.expires_in, 1);
    assert.equal(claims.exp, (claims.iat as number) + 1);

    const forged = `${header}.${Buffer.from(JSON.stringify({ ...claims, sub: tobi.user_uuid })).toString("base64url")}.${signature}`;
    assert.equal((await api(cloud, "/api/auth/me", { token: forged })).status, 401);
    while (Date.now() <= (claims.exp as number) * 1000) await new Promise((r) => setTimeout(r, 100));
    assert.equal((await api(cloud, "/api/auth/me", { token: tokens.access_token })).status, 401);
    const renewed = (await (await refresh(tokens.refresh_token)).json()) as Tokens;
    assert.equal((await api(cloud, "/api/auth/me", { token: renewed.access_token })).json.user_uuid, mara.user_uuid);
  });

  test("without rotation a refresh answers no refresh token, and the one used stays good", async () => {
    await control("/__test/tokens", { rotate_refresh_tokens: false });
    const tokens = await signIn(cloud, tobi);
    for (let i = 0; i < 2; i++) {
      const answer = await refresh(tokens.refresh_token);
      assert.equal(answer.status, 200);
      const renewed = (await answer.json()) as Partial<Tokens>;
      assert.equal(renewed.refresh_token, undefined);
      assert.equal((await api(cloud, "/api/auth/me", { token: renewed.access_token })).status, 200);
    }
  });

  test("token requests can be made to wait, and those waiting are counted", async () => {
    await control("/__test/tokens", { rotate_refresh_tokens: true });
    const tokens = await signIn(cloud, mara);
    assert.equal((await control("/__test/tokens", { answer_delay_ms: 300 })).json.answer_delay_ms, 300);
    const answer = refresh(tokens.refresh_token);
    let state: { waiting: number; answer_delay_ms: number };
    while ((state = (await api(cloud, "/__test/tokens")).json).waiting === 0) await new Promise((r) => setTimeout(r, 20));
    assert.equal(state.waiting, 1);
    assert.equal((await answer).status, 200);
    assert.equal((await api(cloud, "/__test/tokens")).json.waiting, 0);
    await control("/__test/tokens", { answer_delay_ms: 0 });
  });

  test("the token endpoint answers 503 or 429 with Retry-After as often as asked, and spends nothing meanwhile", async () => {
    await control("/__test/tokens", { rotate_refresh_tokens: true });
    const tokens = await signIn(cloud, ines);
    assert.equal((await control("/__test/refuse", { service: "token", status: 503, retry_after_seconds: 7, times: 2 })).status, 200);
    for (let i = 0; i < 2; i++) {
      const refused = await refresh(tokens.refresh_token);
      assert.equal(refused.status, 503);
      assert.equal(refused.headers.get("retry-after"), "7");
      assert.equal(await errorOf(refused), "temporarily_unavailable");
    }
    // Sign-in pages and the cloud API are not part of it.
    assert.equal((await api(cloud, "/api/auth/me", { token: tokens.access_token })).status, 200);
    assert.equal((await refresh(tokens.refresh_token)).status, 200);

    await control("/__test/refuse", { service: "token", status: 429, retry_after_seconds: 0 });
    const limited = await refresh("anything");
    assert.equal(limited.status, 429);
    assert.equal(limited.headers.get("retry-after"), "0");
    const bad = await control("/__test/refuse", { service: "token", status: 500 });
    assert.equal(bad.status, 400);
  });
});

describe("logout", () => {
  test("a valid logout ends the browser's session and redirects to the registered URI", async () => {
    const browser = new Browser();
    await authorize(cloud, browser, pkcePair(), mara);
    // While the session lasts, a new authorization skips the sign-in page.
    const again = await browser.follow(authorizeUrl(cloud, pkcePair()), cloud.identityBaseUrl);
    assert.ok(new URL(again.url).searchParams.get("code"));

    const query = new URLSearchParams({ client_id: clientId, logout_uri: logoutUri });
    const logout = await browser.fetch(`${cloud.identityBaseUrl}/logout?${query}`);
    assert.equal(logout.status, 302);
    assert.equal(logout.headers.get("location"), logoutUri);

    const after = await browser.follow(authorizeUrl(cloud, pkcePair()), cloud.identityBaseUrl);
    assert.equal(after.response.status, 200, "the sign-in page shows again");
    assert.match(await after.response.text(), /Sign in to Tessavel/);
  });

  test("a logout with a wrong or missing client id or logout URI gets a 400 page", async () => {
    const cases: Record<string, string>[] = [
      { client_id: "someone-else", logout_uri: logoutUri },
      { client_id: clientId, logout_uri: "https://evil.example/" },
      { client_id: clientId, logout_uri: logoutUri + "/" },
      { client_id: clientId },
      {},
    ];
    for (const query of cases) {
      const response = await fetch(`${cloud.identityBaseUrl}/logout?${new URLSearchParams(query)}`, { redirect: "manual" });
      assert.equal(response.status, 400, JSON.stringify(query));
      assert.match(response.headers.get("content-type") ?? "", /text\/html/);
    }
  });

  test("the page after logout says so", async () => {
    const response = await fetch(`${cloud.identityBaseUrl}/signed-out`);
    assert.equal(response.status, 200);
    assert.match(await response.text(), /You are signed out/);
  });
});
