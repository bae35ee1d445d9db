// The sign-in client's rules without any I/O: what is stored, when a token is too old,
// the URLs of the identity provider, and how its answers are read.
import { base64ToText } from "../base64";
import type { CloudSettings, PkcePair } from "../host/contract";
import { busyMessage, isBusy } from "../http_answer";
import { parseStored } from "../storage";

/** Credential-store key of the person's tokens. */
export const sessionKey = "cognito.session";
/** Loopback redirect URIs offered to the host, in the order it tries them. */
export const redirectUris = ["http://127.0.0.1:5190/auth/callback", "http://127.0.0.1:5174/auth/callback"];
export const scope = "openid email profile";
/** How long the host's loopback listener waits for the browser. */
export const listenSeconds = 300;
/** A token this close to its expiry is refreshed before use. */
export const refreshMarginMs = 120_000;
/** How long sign-out waits for the provider to revoke the refresh token. */
export const revokeLimitMs = 8_000;
/** Default lifetime of an access token whose answer names none. */
export const defaultExpiresInSecs = 3600;

export const signedOutMessage = "You are signed out.";
export const stateMismatchMessage = "Sign-in state mismatch — please try again.";
export const noCodeMessage = "The sign-in page returned no code.";

export interface StoredTokens {
  accessToken: string;
  idToken?: string;
  refreshToken?: string;
  /** Milliseconds since the epoch. */
  expiresAt: number;
}

/** What the client needs of the deployment. */
export type IdentitySettings = Pick<CloudSettings, "identity_base_url" | "identity_client_id" | "identity_logout_uri">;

export class SignedOutError extends Error {
  constructor() {
    super(signedOutMessage);
    this.name = "SignedOutError";
  }
}

/** A failed token request; `status` is the HTTP status the provider answered. */
export class TokenError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = "TokenError";
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The stored text as tokens, or null for missing or unreadable text (signed out). */
export function parseStoredTokens(text: string | null): StoredTokens | null {
  const value = parseStored(text);
  if (!isRecord(value)) return null;
  const { accessToken, idToken, refreshToken, expiresAt } = value;
  if (typeof accessToken !== "string" || accessToken === "") return null;
  if (typeof expiresAt !== "number" || !Number.isFinite(expiresAt)) return null;
  const tokens: StoredTokens = { accessToken, expiresAt };
  if (typeof idToken === "string") tokens.idToken = idToken;
  if (typeof refreshToken === "string" && refreshToken !== "") tokens.refreshToken = refreshToken;
  return tokens;
}

export function serializeTokens(tokens: StoredTokens): string {
  return JSON.stringify(tokens);
}

/** The payload of a JWT (base64url JSON between the first and second dot), or {} when unreadable. */
export function decodeJwtPayload(token: string | undefined): Record<string, unknown> {
  if (!token) return {};
  const parts = token.split(".");
  if (parts.length < 2) return {};
  try {
    const value: unknown = JSON.parse(base64ToText(parts[1]));
    return isRecord(value) ? value : {};
  } catch {
    return {};
  }
}

/** The person as the ID token names them. */
export interface Claims extends Record<string, unknown> {
  sub?: string;
  name?: string;
  email?: string;
}

export function claimsOf(tokens: StoredTokens | null): Claims {
  return decodeJwtPayload(tokens?.idToken);
}

/** Tokens exist, and either they can be refreshed or the access token is still valid. */
export function isSignedIn(tokens: StoredTokens | null, now: number): boolean {
  return tokens !== null && (tokens.refreshToken !== undefined || tokens.expiresAt > now);
}

/** True when the access token must be refreshed before use. */
export function needsRefresh(tokens: StoredTokens, now: number): boolean {
  return tokens.expiresAt - now <= refreshMarginMs;
}

/** A refused refresh (4xx other than 429) ends the session; anything else may pass. */
export function refusalEndsSession(status: number): boolean {
  return status >= 400 && status <= 499 && status !== 429;
}

function endpoint(base: string, path: string): string {
  return base.replace(/\/+$/, "") + path;
}

export function authorizeUrl(settings: IdentitySettings, redirectUri: string, pair: PkcePair): string {
  const query = new URLSearchParams({
    response_type: "code",
    client_id: settings.identity_client_id,
    redirect_uri: redirectUri,
    scope,
    state: pair.state,
    code_challenge: pair.challenge,
    code_challenge_method: "S256",
  });
  return `${endpoint(settings.identity_base_url, "/oauth2/authorize")}?${query}`;
}

export function logoutUrl(settings: IdentitySettings): string {
  const query = new URLSearchParams({
    client_id: settings.identity_client_id,
    logout_uri: settings.identity_logout_uri,
  });
  return `${endpoint(settings.identity_base_url, "/logout")}?${query}`;
}

export function tokenUrl(settings: IdentitySettings): string {
  return endpoint(settings.identity_base_url, "/oauth2/token");
}

export function revokeUrl(settings: IdentitySettings): string {
  return endpoint(settings.identity_base_url, "/oauth2/revoke");
}

export function formBody(fields: Record<string, string>): string {
  return new URLSearchParams(fields).toString();
}

/** The code of a redirect the browser made, or the sentence saying why there is none. */
export type RedirectResult = { ok: true; code: string } | { ok: false; message: string };

export function readRedirect(url: string, expectedState: string): RedirectResult {
  let query: URLSearchParams;
  try {
    query = new URL(url).searchParams;
  } catch {
    return { ok: false, message: noCodeMessage };
  }
  const error = query.get("error");
  if (error !== null) return { ok: false, message: query.get("error_description") || error };
  if (query.get("state") !== expectedState) return { ok: false, message: stateMismatchMessage };
  const code = query.get("code");
  if (!code) return { ok: false, message: noCodeMessage };
  return { ok: true, code };
}

/**
 * Reads a token endpoint's answer. `previousRefreshToken` is kept when the answer
 * carries none, as providers that do not rotate refresh tokens answer.
 */
export function readTokenAnswer(
  status: number,
  body: unknown,
  now: number,
  previousRefreshToken?: string,
  retryAfter: number | null = null,
): StoredTokens {
  const answer = isRecord(body) ? body : {};
  const accessToken = answer.access_token;
  if (isBusy(status)) {
    const own = typeof answer.error_description === "string" ? answer.error_description : "";
    throw new TokenError(status, busyMessage("sign-in", status, retryAfter, own));
  }
  if (status < 200 || status > 299 || typeof accessToken !== "string" || accessToken === "") {
    const description = answer.error_description;
    const error = answer.error;
    const message =
      typeof description === "string" && description !== ""
        ? description
        : typeof error === "string" && error !== ""
          ? error
          : "token request failed (" + status + ")";
    throw new TokenError(status, message);
  }
  const tokens: StoredTokens = { accessToken, expiresAt: 0 };
  if (typeof answer.id_token === "string") tokens.idToken = answer.id_token;
  const refreshToken = typeof answer.refresh_token === "string" && answer.refresh_token !== "" ? answer.refresh_token : previousRefreshToken;
  if (refreshToken !== undefined) tokens.refreshToken = refreshToken;
  const exp = decodeJwtPayload(accessToken).exp;
  if (typeof exp === "number" && Number.isFinite(exp)) {
    tokens.expiresAt = exp * 1000;
  } else {
    const expiresIn = typeof answer.expires_in === "number" && Number.isFinite(answer.expires_in) ? answer.expires_in : defaultExpiresInSecs;
    tokens.expiresAt = now + expiresIn * 1000;
  }
  return tokens;
}

// What the sign-in screen shows.
export type SignInView =
  | { step: "idle"; notice?: string }
  | { step: "waiting"; link: string | null }
  | { step: "failed"; message: string };
