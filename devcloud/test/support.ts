// Test support: a dev cloud on free loopback ports, a cookie-keeping stand-in for the
// browser, and the desktop program's side of the code flow with PKCE.

import { createHash, randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";
import type { Deployment } from "../src/config";
import { type DevCloud, startDevCloud } from "../src/server";
import { type Seed, readSeed } from "../src/store";

export const seedFile = fileURLToPath(new URL("../seed.json", import.meta.url));
export const seed = readSeed(seedFile);
export const [northwind, harbor] = seed.organizations;
/** Mara is in both organizations, Tobi only in Northwind, Inês only in Harbor & Pine. */
export const [mara, tobi, ines] = seed.people;

export const clientId = "quorvan-desktop-test";
export const logoutUri = "http://127.0.0.1:47812/signed-out";
export const redirectUri = "http://127.0.0.1:5190/auth/callback";

export async function startTestCloud(options: { testControl?: boolean; seed?: Seed; tls?: boolean } = {}): Promise<DevCloud> {
  const scheme = options.tls ? "https" : "http";
  const deployment: Deployment = {
    cloudApiBaseUrl: `${scheme}://127.0.0.1:47810`,
    workflowApiBaseUrl: `${scheme}://127.0.0.1:47811`,
    identityBaseUrl: `${scheme}://127.0.0.1:47812`,
    identityClientId: clientId,
    identityLogoutUri: logoutUri,
  };
  return startDevCloud({ deployment, seed: options.seed ?? seed, anyPorts: true, testControl: options.testControl ?? true, log: () => {} });
}

/** Follows nothing by itself and keeps cookies by name, as far as these tests need. */
export class Browser {
  private readonly cookies = new Map<string, string>();

  async fetch(url: string, init: RequestInit = {}): Promise<Response> {
    const headers = new Headers(init.headers);
    if (this.cookies.size > 0) {
      headers.set("Cookie", [...this.cookies].map(([name, value]) => `${name}=${value}`).join("; "));
    }
    const response = await fetch(url, { ...init, headers, redirect: "manual" });
    for (const line of response.headers.getSetCookie()) {
      const [pair, ...attributes] = line.split(";");
      const [name, ...value] = pair.trim().split("=");
      const expired = attributes.some((attribute) => /^\s*expires=Thu, 01 Jan 1970/i.test(attribute));
      if (expired || value.join("=") === "") this.cookies.delete(name);
      else this.cookies.set(name, value.join("="));
    }
    return response;
  }

  /** Follows redirects while they stay on `origin`; answers the first response that leaves it or is no redirect. */
  async follow(url: string, origin: string, init: RequestInit = {}): Promise<{ response: Response; url: string }> {
    let response = await this.fetch(url, init);
    for (let hops = 0; hops < 10; hops++) {
      const location = response.headers.get("location");
      if (response.status < 300 || response.status >= 400 || !location) break;
      url = new URL(location, url).toString();
      if (new URL(url).origin !== origin) break;
      response = await this.fetch(url);
    }
    return { response, url };
  }
}

export interface Pkce {
  verifier: string;
  challenge: string;
  state: string;
}

export function pkcePair(): Pkce {
  const verifier = randomBytes(32).toString("base64url");
  return {
    verifier,
    challenge: createHash("sha256").update(verifier).digest("base64url"),
    state: randomBytes(16).toString("base64url"),
  };
}

export function authorizeUrl(cloud: DevCloud, pkce: Pkce, overrides: Record<string, string | null> = {}): string {
  const query: Record<string, string | null> = {
    response_type: "code",
    client_id: clientId,
    redirect_uri: redirectUri,
    scope: "openid email profile",
    state: pkce.state,
    code_challenge: pkce.challenge,
    code_challenge_method: "S256",
    ...overrides,
  };
  const url = new URL("/oauth2/authorize", cloud.identityBaseUrl);
  for (const [name, value] of Object.entries(query)) if (value !== null) url.searchParams.set(name, value);
  return url.toString();
}

/** The sign-in page's form action and the person ids it offers. */
export function signInForms(html: string): { action: string; people: string[] } {
  const action = /<form method="post" action="([^"]+)"/.exec(html)?.[1] ?? "";
  const people = [...html.matchAll(/name="person" value="([^"]+)"/g)].map((match) => match[1]);
  return { action: action.replaceAll("&amp;", "&"), people };
}

/**
 * Drives authorize → sign-in page → choosing `person` → the loopback redirect, and
 * answers the URL the browser is sent to (on the desktop program's listener).
 */
export async function authorize(
  cloud: DevCloud,
  browser: Browser,
  pkce: Pkce,
  person: { user_uuid: string },
  redirect = redirectUri,
): Promise<URL> {
  const start = await browser.follow(authorizeUrl(cloud, pkce, { redirect_uri: redirect }), cloud.identityBaseUrl);
  let landing = start.url;
  if (start.response.status === 200) {
    const forms = signInForms(await start.response.text());
    if (!forms.people.includes(person.user_uuid)) throw new Error("the sign-in page does not offer that person");
    const chosen = await browser.follow(new URL(forms.action, start.url).toString(), cloud.identityBaseUrl, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ person: person.user_uuid }).toString(),
    });
    landing = chosen.url;
  }
  return new URL(landing);
}

export async function tokenRequest(cloud: DevCloud, form: Record<string, string>): Promise<Response> {
  return fetch(new URL("/oauth2/token", cloud.identityBaseUrl), {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(form).toString(),
  });
}

export interface Tokens {
  access_token: string;
  id_token: string;
  refresh_token: string;
  expires_in: number;
}

/** A full sign-in as the desktop program does it; answers the token response. */
export async function signIn(cloud: DevCloud, person: { user_uuid: string }): Promise<Tokens> {
  const pkce = pkcePair();
  const landing = await authorize(cloud, new Browser(), pkce, person);
  const response = await tokenRequest(cloud, {
    grant_type: "authorization_code",
    client_id: clientId,
    code: landing.searchParams.get("code") ?? "",
    redirect_uri: redirectUri,
    code_verifier: pkce.verifier,
  });
  if (response.status !== 200) throw new Error(`token request failed: ${response.status} ${await response.text()}`);
  return (await response.json()) as Tokens;
}

export function claimsOf(jwt: string): Record<string, unknown> {
  return JSON.parse(Buffer.from(jwt.split(".")[1], "base64url").toString("utf8"));
}

/** Calls the cloud API with a bearer token and, when given, an organization. */
export async function api(
  cloud: DevCloud,
  path: string,
  options: { token?: string; organization?: string; body?: string; method?: string } = {},
): Promise<{ status: number; json: any }> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (options.token !== undefined) headers.Authorization = `Bearer ${options.token}`;
  if (options.organization !== undefined) headers["X-Organization"] = options.organization;
  const response = await fetch(new URL(path, cloud.cloudApiBaseUrl), {
    method: options.method ?? (options.body === undefined ? "GET" : "POST"),
    headers,
    body: options.body,
  });
  const text = await response.text();
  return { status: response.status, json: text === "" ? null : JSON.parse(text) };
}
