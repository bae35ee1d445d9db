// The identity provider: an OAuth 2.0 / OpenID Connect authorization server built on
// oidc-provider, with one public client (the desktop program), a sign-in page that lists
// the seeded people, and a logout endpoint in the shape the desktop program calls.

import { generateKeyPairSync, randomBytes } from "node:crypto";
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

/** What the request record says about an identity request beyond its path. */
export interface IdentityNote {
  endpoint: string;
  grant_type?: string;
}

const signInPath = "/signin/";
const sessionCookie = "_session";

export class Identity {
  readonly provider: Provider;
  private readonly notes = new WeakMap<IncomingMessage, IdentityNote>();
  private readonly handleProtocol: (request: IncomingMessage, response: ServerResponse) => void;

  constructor(private readonly options: IdentityOptions) {
    this.provider = new Provider(options.issuer, this.configuration());
    this.provider.use(async (ctx, next) => {
      await next();
      this.noteProtocolRequest(ctx as KoaContextWithOIDC);
    });
    this.handleProtocol = this.provider.callback();
  }

  note(request: IncomingMessage): IdentityNote | undefined {
    return this.notes.get(request);
  }

  private configuration(): Configuration {
    const { privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
    const signingKey = { ...privateKey.export({ format: "jwk" }), kid: "devcloud", use: "sig", alg: "RS256" };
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
        userinfo: "/oauth2/userInfo",
      },
      features: {
        devInteractions: { enabled: false },
        // The one client may revoke only its own tokens; a token of another client is
        // left alone without saying so.
        revocation: { enabled: true, allowedPolicy: async (_ctx, client, token) => token.clientId === client.clientId },
        rpInitiatedLogout: { enabled: false },
      },
      // Every code grant yields a refresh token, without the offline_access scope.
      issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed("refresh_token"),
      // Tokens outlive the browser's sign-in session, as the desktop program expects:
      // signing out revokes its refresh token explicitly.
      expiresWithSession: async () => false,
      rotateRefreshToken: () => true,
      ttl: {
        AccessToken: this.options.accessTokenTtlSeconds,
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
