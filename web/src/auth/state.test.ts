import { describe, expect, it } from "vitest";
import { unsignedJwt } from "../test/fake_token_endpoint";
import {
  authorizeUrl,
  decodeJwtPayload,
  isSignedIn,
  logoutUrl,
  needsRefresh,
  parseStoredTokens,
  readRedirect,
  readTokenAnswer,
  refusalEndsSession,
  TokenError,
  type StoredTokens,
} from "./state";

const now = Date.UTC(2026, 0, 15, 9, 0, 0);
const settings = {
  identity_base_url: "https://auth.example.test/",
  identity_client_id: "desktop",
  identity_logout_uri: "https://example.test/bye",
};
const pair = { verifier: "v".repeat(43), challenge: "c-_".repeat(14) + "c", state: "s".repeat(22) };

describe("stored tokens", () => {
  it.each([
    ["missing", null, null],
    ["not JSON", "{", null],
    ["not an object", "[1]", null],
    ["no access token", JSON.stringify({ expiresAt: now }), null],
    ["no expiry", JSON.stringify({ accessToken: "a" }), null],
    ["minimal", JSON.stringify({ accessToken: "a", expiresAt: now }), { accessToken: "a", expiresAt: now }],
    [
      "full, with strangers dropped",
      JSON.stringify({ accessToken: "a", idToken: "i", refreshToken: "r", expiresAt: now, extra: 1 }),
      { accessToken: "a", idToken: "i", refreshToken: "r", expiresAt: now },
    ],
  ])("%s", (_name, text, expected) => {
    expect(parseStoredTokens(text)).toEqual(expected);
  });

  it.each<[string, StoredTokens | null, boolean]>([
    ["no tokens", null, false],
    ["valid access token", { accessToken: "a", expiresAt: now + 1000 }, true],
    ["expired, no refresh token", { accessToken: "a", expiresAt: now - 1000 }, false],
    ["expired, with refresh token", { accessToken: "a", refreshToken: "r", expiresAt: now - 1000 }, true],
  ])("signed in: %s", (_name, tokens, expected) => {
    expect(isSignedIn(tokens, now)).toBe(expected);
  });

  it.each([
    [100, true],
    [120, true],
    [121, false],
    [600, false],
    [-5, true],
  ])("a token expiring in %i s needs a refresh: %s", (seconds, expected) => {
    expect(needsRefresh({ accessToken: "a", expiresAt: now + seconds * 1000 }, now)).toBe(expected);
  });

  it.each([
    [400, true],
    [401, true],
    [403, true],
    [429, false],
    [499, true],
    [500, false],
    [503, false],
  ])("a refresh refused with %i ends the session: %s", (status, expected) => {
    expect(refusalEndsSession(status)).toBe(expected);
  });
});

describe("claims", () => {
  it.each([
    ["a payload", unsignedJwt({ sub: "u1", name: "Zoë Ørsted", email: "z@example.test" }), { sub: "u1", name: "Zoë Ørsted", email: "z@example.test" }],
    ["no token", undefined, {}],
    ["no dot", "abc", {}],
    ["not base64 JSON", "x.%%%.y", {}],
    ["a JSON array", `x.${btoa("[1,2]")}.y`, {}],
  ])("%s", (_name, token, expected) => {
    expect(decodeJwtPayload(token)).toEqual(expected);
  });
});

describe("provider URLs", () => {
  it("asks for a code with PKCE at the redirect URI the host bound", () => {
    const url = new URL(authorizeUrl(settings, "http://127.0.0.1:5174/auth/callback", pair));
    expect(url.origin + url.pathname).toBe("https://auth.example.test/oauth2/authorize");
    expect(Object.fromEntries(url.searchParams)).toEqual({
      response_type: "code",
      client_id: "desktop",
      redirect_uri: "http://127.0.0.1:5174/auth/callback",
      scope: "openid email profile",
      state: pair.state,
      code_challenge: pair.challenge,
      code_challenge_method: "S256",
    });
  });

  it("logs out with the client id and the return URI", () => {
    const url = new URL(logoutUrl(settings));
    expect(url.origin + url.pathname).toBe("https://auth.example.test/logout");
    expect(Object.fromEntries(url.searchParams)).toEqual({ client_id: "desktop", logout_uri: "https://example.test/bye" });
  });
});

describe("the browser's redirect", () => {
  const base = "http://127.0.0.1:5190/auth/callback";
  it.each([
    ["a code", `${base}?code=abc&state=${pair.state}`, { ok: true, code: "abc" }],
    [
      "an error with a description",
      `${base}?error=access_denied&error_description=The+person+said+no.&state=${pair.state}`,
      { ok: false, message: "The person said no." },
    ],
    ["an error alone, even without state", `${base}?error=access_denied`, { ok: false, message: "access_denied" }],
    ["another state", `${base}?code=abc&state=other`, { ok: false, message: "Sign-in state mismatch — please try again." }],
    ["no state", `${base}?code=abc`, { ok: false, message: "Sign-in state mismatch — please try again." }],
    ["no code", `${base}?state=${pair.state}`, { ok: false, message: "The sign-in page returned no code." }],
    ["no query", base, { ok: false, message: "Sign-in state mismatch — please try again." }],
  ])("%s", (_name, url, expected) => {
    expect(readRedirect(url, pair.state)).toEqual(expected);
  });
});

describe("token answers", () => {
  const exp = Math.floor(now / 1000) + 900;

  it.each([
    [
      "expiry from the access token's exp claim",
      { access_token: unsignedJwt({ exp }), expires_in: 60, refresh_token: "r2", id_token: "i" },
      undefined,
      { accessToken: unsignedJwt({ exp }), idToken: "i", refreshToken: "r2", expiresAt: exp * 1000 },
    ],
    [
      "opaque token: expiry from expires_in",
      { access_token: "opaque", expires_in: 60 },
      undefined,
      { accessToken: "opaque", expiresAt: now + 60_000 },
    ],
    ["opaque token, no expires_in: one hour", { access_token: "opaque" }, undefined, { accessToken: "opaque", expiresAt: now + 3_600_000 }],
    [
      "no new refresh token keeps the old one",
      { access_token: "opaque", expires_in: 60 },
      "r1",
      { accessToken: "opaque", refreshToken: "r1", expiresAt: now + 60_000 },
    ],
    [
      "a new refresh token replaces the old one",
      { access_token: "opaque", expires_in: 60, refresh_token: "r2" },
      "r1",
      { accessToken: "opaque", refreshToken: "r2", expiresAt: now + 60_000 },
    ],
  ])("%s", (_name, body, previous, expected) => {
    expect(readTokenAnswer(200, body, now, previous)).toEqual(expected);
  });

  it.each([
    ["description first", 400, { error: "invalid_grant", error_description: "The code has expired." }, "The code has expired."],
    ["error code", 400, { error: "invalid_grant" }, "invalid_grant"],
    ["status alone", 502, "Bad Gateway", "token request failed (502)"],
    ["busy, with the service's sentence", 503, { error: "temporarily_unavailable", error_description: "Down for upkeep." }, "Down for upkeep. Try again in a moment."],
    ["busy, without a sentence", 429, "Too Many Requests", "Tessavel’s sign-in service is getting too many requests from this computer (HTTP 429). Try again in a moment."],
    ["success without an access token", 200, { token_type: "Bearer" }, "token request failed (200)"],
  ])("fails with %s", (_name, status, body, message) => {
    let error: unknown;
    try {
      readTokenAnswer(status, body, now);
    } catch (caught) {
      error = caught;
    }
    expect(error).toBeInstanceOf(TokenError);
    expect(error).toMatchObject({ status, message });
  });
});
