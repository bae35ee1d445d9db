// The identity provider: an OAuth 2.0 / OpenID Connect authorization server built on
// oidc-provider, with one public client (the desktop program), a sign-in page that lists
// the seeded people, and a logout endpoint in the shape the desktop program calls.

import { type KeyObject, generateKeyPairSync, randomBytes, sign, verify } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import Provider, { type Configuration, type KoaContextWithOIDC, errors } from "oidc-provider";
import type { ArtifactStore } from "./adapter";
import { escapeHtml, page } from "./html";
import { pathOf, readBody, sendHtml } from "./http";
import type { Person } from "./store";

/** The loopback redirect URIs the desktop program binds, in its order of preference. */
export const desktopRedirectUris = ["http://127.0.0.1:5190/auth/callback", "http://127.0.0.1:5174/auth/callback"];

export const scope = "openid email profile";

export interface IdentityOptions {
  /** The provider's origin, e.g. http://127.0.0.1:47912. */
  issuer: string;
  clientId: string;
  logoutUri: string;
  redirectUris: string[];
  accessTokenTtlSeconds: number;
  people: Person[];
  artifacts: ArtifactStore;
}

/** Who a verified access token stands for. */
export interface AccessTokenHolder {
  accountId: string;
  clientId: string;
}

/** What the request record says about an identity request beyond its path. */
export interface IdentityNote {
  endpoint: string;
  grant_type?: string;
}

const signInPath = "/signin/";
const signingKeyId = "devcloud";
const accessTokenType = "at+jwt";
const sessionCookie = "_session";

export class Identity {
  readonly provider: Provider;
  /** Lifetime of access tokens issued from now on. */
  accessTokenTtlSeconds: number;
  /** When false, a refresh answers without a refresh token and the one used stays valid. */
  rotateRefreshTokens = true;
  private readonly notes = new WeakMap<IncomingMessage, IdentityNote>();
  private readonly handleProtocol: (request: IncomingMessage, response: ServerResponse) => void;
  private readonly signingKey: KeyObject;
  private readonly publicKey: KeyObject;

  constructor(private readonly options: IdentityOptions) {
    this.accessTokenTtlSeconds = options.accessTokenTtlSeconds;
    const { privateKey, publicKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
    this.signingKey = privateKey;
    this.publicKey = publicKey;
    this.provider = new Provider(options.issuer, this.configuration());
    this.provider.use(async (ctx, next) => {
      await next();
      await this.shapeTokenAnswer(ctx as KoaContextWithOIDC);
      this.noteProtocolRequest(ctx as KoaContextWithOIDC);
    });
    this.handleProtocol = this.provider.callback();
  }

  /**
   * The person an access token was issued to, or undefined when the token is not one of
   * ours: a bad signature, another issuer, expired, or revoked with its grant.
   */
  async verifyAccessToken(token: string): Promise<AccessTokenHolder | undefined> {
    const parts = token.split(".");
    if (parts.length !== 3) return undefined;
    const [header, payload, signature] = parts;
    let claims: Record<string, unknown>;
    try {
      const head = JSON.parse(Buffer.from(header, "base64url").toString("utf8")) as Record<string, unknown>;
      if (head.alg !== "RS256" || head.typ !== accessTokenType) return undefined;
      if (!verify("sha256", Buffer.from(`${header}.${payload}`), this.publicKey, Buffer.from(signature, "base64url"))) return undefined;
      claims = JSON.parse(Buffer.from(payload, "base64url").toString("utf8")) as Record<string, unknown>;
    } catch {
      return undefined;
    }
    if (claims.iss !== this.options.issuer || typeof claims.exp !== "number" || claims.exp * 1000 <= Date.now()) return undefined;
    if (typeof claims.jti !== "string") return undefined;
    // The signed token carries the id of the provider's own record, so that revoking the
    // grant (signing out) or the test control's expiry ends it before its `exp`.
    const record = await this.provider.AccessToken.find(claims.jti);
    if (!record?.accountId || !record.clientId || record.clientId !== claims.client_id) return undefined;
    return { accountId: record.accountId, clientId: record.clientId };
  }

  /** A signed JWT in place of the provider's opaque access token, and no refresh token when refreshes do not rotate. */
  private async shapeTokenAnswer(ctx: KoaContextWithOIDC): Promise<void> {
    if (ctx.oidc?.route !== "token" || ctx.status !== 200) return;
    const body = ctx.body as Record<string, unknown> | undefined;
    if (!body || typeof body.access_token !== "string") return;
    const record = await this.provider.AccessToken.find(body.access_token);
    if (!record) return;
    const now = Math.floor(Date.now() / 1000);
    body.access_token = this.signJwt({
      iss: this.options.issuer,
      sub: record.accountId,
      client_id: record.clientId,
      scope: record.scope,
      token_use: "access",
      jti: record.jti,
      iat: now,
      exp: now + (typeof body.expires_in === "number" ? body.expires_in : this.accessTokenTtlSeconds),
    });
    if ((ctx.oidc.params as Record<string, unknown>).grant_type === "refresh_token" && !this.rotateRefreshTokens) {
      delete body.refresh_token;
    }
  }

  private signJwt(claims: Record<string, unknown>): string {
    const encode = (value: unknown) => Buffer.from(JSON.stringify(value)).toString("base64url");
    const signed = `${encode({ alg: "RS256", typ: accessTokenType, kid: signingKeyId })}.${encode(claims)}`;
    return `${signed}.${sign("sha256", Buffer.from(signed), this.signingKey).toString("base64url")}`;
  }

  note(request: IncomingMessage): IdentityNote | undefined {
    return this.notes.get(request);
  }

  private configuration(): Configuration {
    // One key signs ID tokens and access tokens, so that the provider's JWKS verifies both.
    const signingKey = { ...this.signingKey.export({ format: "jwk" }), kid: signingKeyId, use: "sig", alg: "RS256" };
    const people = this.options.people;
    return {
      adapter: (model: string) => this.options.artifacts.adapter(model),
      clients: [
        {
          client_id: this.options.clientId,
          application_type: "web", // "native" would accept any loopback port; the desktop's two are exact
          token_endpoint_auth_method: "none",
          redirect_uris: this.options.redirectUris,
          grant_types: ["authorization_code", "refresh_token"],
          response_types: ["code"],
        },
      ],
      jwks: { keys: [signingKey as never] },
      cookies: { keys: [randomBytes(32).toString("base64url")] },
      claims: { openid: ["sub"], email: ["email", "email_verified"], profile: ["name"] },
      scopes: ["openid", "email", "profile"],
      conformIdTokenClaims: false,
      pkce: { required: () => true },
      responseTypes: ["code"],
      routes: {
        authorization: "/oauth2/authorize",
        token: "/oauth2/token",
        revocation: "/oauth2/revoke",
        jwks: "/oauth2/jwks",
      },
      features: {
        devInteractions: { enabled: false },
        // The one client may revoke only its own tokens; a token of another client is
        // left alone without saying so.
        revocation: { enabled: true, allowedPolicy: async (_ctx, client, token) => token.clientId === client.clientId },
        rpInitiatedLogout: { enabled: false },
        // Access tokens are the cloud API's signed JWTs, which the provider's own userinfo
        // endpoint does not take; nothing of the desktop program asks it.
        userinfo: { enabled: false },
      },
      // Every code grant yields a refresh token, without the offline_access scope.
      issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed("refresh_token"),
      // Tokens outlive the browser's sign-in session, as the desktop program expects:
      // signing out revokes its refresh token explicitly.
      expiresWithSession: async () => false,
      rotateRefreshToken: () => this.rotateRefreshTokens,
      ttl: {
        AccessToken: () => this.accessTokenTtlSeconds,
        IdToken: this.options.accessTokenTtlSeconds,
        AuthorizationCode: 60,
        RefreshToken: 14 * 24 * 3600,
        Grant: 14 * 24 * 3600,
        Session: 14 * 24 * 3600,
        Interaction: 600,
      },
      interactions: { url: (_ctx, interaction) => signInPath + interaction.uid },
      findAccount: async (_ctx, sub) => {
        const person = people.find((candidate) => candidate.user_uuid === sub);
        if (!person) return undefined;
        return {
          accountId: sub,
          claims: async () => ({ sub, email: person.email, email_verified: true, name: person.name }),
        };
      },
      renderError: async (ctx, out) => {
        const description = out.error_description ?? out.error ?? "unknown error";
        ctx.type = "html";
        ctx.body = page(
          "Sign-in failed",
          `<h1>Sign-in failed</h1><p>${escapeHtml(description)}</p><p class="note">Start again from Tessavel Quorvan.</p>`,
        );
      },
    };
  }

  private noteProtocolRequest(ctx: KoaContextWithOIDC): void {
    const route = ctx.oidc?.route;
    if (!route) return;
    const endpoint = { authorization: "authorize", resume: "authorize", revocation: "revoke" }[route] ?? route;
    const note: IdentityNote = { endpoint };
    const grantType = (ctx.oidc.params as Record<string, unknown> | undefined)?.grant_type;
    if (route === "token" && typeof grantType === "string") note.grant_type = grantType;
    this.notes.set(ctx.req, note);
  }

  async handle(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const path = pathOf(request);
    if (path.startsWith(signInPath)) {
      this.notes.set(request, { endpoint: "sign-in" });
      await this.signIn(request, response, path.slice(signInPath.length));
    } else if (path === "/logout") {
      this.notes.set(request, { endpoint: "logout" });
      await this.logout(request, response);
    } else if (path === "/signed-out") {
      sendHtml(response, 200, page("Signed out", "<h1>You are signed out</h1><p>You can close this tab.</p>"));
    } else {
      this.handleProtocol(request, response);
    }
  }

  private async signIn(request: IncomingMessage, response: ServerResponse, uid: string): Promise<void> {
    try {
      await this.signInSteps(request, response, uid);
    } catch (error) {
      // The interaction went away (expired, already finished, or its cookie is missing):
      // the person can only start again from the program.
      if (!(error instanceof errors.SessionNotFound) || response.headersSent) throw error;
      sendHtml(response, 400, expiredPage());
    }
  }

  /** The sign-in page: one button per seeded person; choosing one signs in and consents. */
  private async signInSteps(request: IncomingMessage, response: ServerResponse, uid: string): Promise<void> {
    const details = await this.provider.interactionDetails(request, response);
    if (details.uid !== uid) {
      sendHtml(response, 400, expiredPage());
      return;
    }
    if (request.method === "GET") {
      sendHtml(response, 200, this.chooserPage(uid));
      return;
    }
    if (request.method !== "POST") {
      sendHtml(response, 405, page("Not allowed", "<h1>Not allowed</h1>"));
      return;
    }
    const form = new URLSearchParams(await readBody(request));
    if (form.has("cancel")) {
      await this.provider.interactionFinished(
        request,
        response,
        { error: "access_denied", error_description: "Sign-in was cancelled." },
        { mergeWithLastSubmission: false },
      );
      return;
    }
    const person = this.options.people.find((candidate) => candidate.user_uuid === form.get("person"));
    if (!person) {
      sendHtml(response, 400, page("Unknown person", "<h1>Unknown person</h1><p>Choose one of the people listed.</p>"));
      return;
    }
    const clientId = String(details.params.client_id);
    const grant = new this.provider.Grant({ accountId: person.user_uuid, clientId });
    grant.addOIDCScope(typeof details.params.scope === "string" ? details.params.scope : scope);
    const grantId = await grant.save();
    await this.provider.interactionFinished(
      request,
      response,
      { login: { accountId: person.user_uuid }, consent: { grantId } },
      { mergeWithLastSubmission: false },
    );
  }

  private chooserPage(uid: string): string {
    const action = escapeHtml(signInPath + encodeURIComponent(uid));
    const buttons = this.options.people
      .map(
        (person) =>
          `<form method="post" action="${action}"><input type="hidden" name="person" value="${escapeHtml(person.user_uuid)}">` +
          `<button type="submit">${escapeHtml(person.name)}<span class="email">${escapeHtml(person.email)}</span></button></form>`,
      )
      .join("\n");
    return page(
      "Sign in to Tessavel",
      `<h1>Sign in to Tessavel</h1>\n<p class="note">Dev cloud: choose who you are.</p>\n${buttons}\n` +
        `<form method="post" action="${action}"><button type="submit" class="cancel" name="cancel" value="1">Cancel</button></form>`,
    );
  }

  /**
   * Ends the browser's sign-in session and sends the browser to the registered logout
   * URI. Only the registered client and its one logout URI are accepted, so the endpoint
   * cannot be used to redirect anywhere else.
   */
  private async logout(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const query = new URL(request.url ?? "/", "http://127.0.0.1").searchParams;
    const clientId = query.get("client_id");
    const logoutUri = query.get("logout_uri");
    let problem: string | null = null;
    if (clientId !== this.options.clientId) problem = "The client_id is missing or unknown.";
    else if (logoutUri !== this.options.logoutUri) problem = "The logout_uri is missing or not registered for this client.";
    if (problem !== null) {
      sendHtml(response, 400, page("Sign-out failed", `<h1>Sign-out failed</h1><p>${escapeHtml(problem)}</p>`));
      return;
    }
    const sessionId = cookieValue(request, sessionCookie);
    if (sessionId) await this.options.artifacts.adapter("Session").destroy(sessionId);
    response.writeHead(302, {
      Location: this.options.logoutUri,
      "Set-Cookie": [sessionCookie, `${sessionCookie}.sig`].map(
        (name) => `${name}=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax`,
      ),
      "Cache-Control": "no-store",
    });
    response.end();
  }
}

function expiredPage(): string {
  return page(
    "Sign-in expired",
    "<h1>This sign-in has expired</h1><p>Start signing in again from Tessavel Quorvan.</p>",
  );
}

function cookieValue(request: IncomingMessage, name: string): string | undefined {
  for (const part of (request.headers.cookie ?? "").split(";")) {
    const [key, ...value] = part.trim().split("=");
    if (key === name) return value.join("=");
  }
  return undefined;
}
