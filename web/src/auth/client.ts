// Signs the person in through the system browser (authorization code with PKCE and a
// loopback redirect), keeps their tokens in the credential store and hands out a fresh
// access token to every cloud request.
import { base64ToText, textToBase64 } from "../base64";
import { systemClock, type Clock } from "../clock";
import { invoke } from "../host";
import type { CloudSettings, HttpResponse, PkcePair } from "../host/contract";
import { headerValue, retryAfterSeconds } from "../http_answer";
import {
  authorizeUrl,
  claimsOf,
  formBody,
  isSignedIn,
  listenSeconds,
  logoutUrl,
  needsRefresh,
  readRedirect,
  readTokenAnswer,
  redirectUris,
  refusalEndsSession,
  revokeLimitMs,
  revokeUrl,
  serializeTokens,
  sessionKey,
  parseStoredTokens,
  SignedOutError,
  TokenError,
  tokenUrl,
  type Claims,
  type StoredTokens,
} from "./state";
import { Listeners } from "../store";

/** What every cloud request needs from the sign-in client. */
export interface Session {
  accessToken(forceRefresh?: boolean): Promise<string>;
  settings(): Promise<CloudSettings>;
}

export interface SignInOptions {
  /** Told the authorize URL as soon as it is known, for a person whose browser did not open. */
  onLink?: (url: string) => void;
  /** Aborting stops waiting for the browser; nothing is stored afterwards. */
  signal?: AbortSignal;
}

/** The message of a sign-in that the person cancelled. */
export const cancelledMessage = "Sign-in was cancelled.";
/** The name the host keeps a refresh's answer under, for a page that replaces this one. */
const refreshAnswerName = "token_refresh";

// A loopback listener keeps its port until the browser comes back or its wait ends.
// When the person cancels and tries again, the listener still waiting is reused, so that
// repeated attempts never run out of the two ports; a fresh one is made once the old one
// has too little time left for a person to finish.
interface Attempt {
  pair: PkcePair;
  redirectUri: string;
  link: string;
  deadline: number;
  result: Promise<{ url: string } | { error: unknown }>;
  settled: boolean;
}
const minimumReuseMs = 120_000;

function randomId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class SignInClient implements Session {
  private tokens: StoredTokens | null = null;
  /** Set once the client itself stored or dropped tokens; what the store held is then stale. */
  private decided = false;
  private loaded: Promise<void> | null = null;
  private settingsAnswer: Promise<CloudSettings> | null = null;
  private refreshing: Promise<StoredTokens> | null = null;
  private epoch = 0;
  private writes: Promise<unknown> = Promise.resolve();
  private dropListeners = new Listeners();
  private pending: Attempt | null = null;

  constructor(private readonly clock: Clock = systemClock) {}

  /** Reads the stored tokens once; unreadable or missing ones mean signed out. */
  load(): Promise<void> {
    this.loaded ??= this.readStored();
    return this.loaded;
  }

  private async readStored(): Promise<void> {
    // A refresh that the page before this one started may have ended after that page
    // went, or may still be under way. Its answer holds the only refresh token that still
    // works: the stored one was spent by sending it. The host kept that answer, and
    // taking it waits for a refresh still under way.
    const kept = invoke("http_take_kept", { name: refreshAnswerName }).catch(() => null);
    let tokens: StoredTokens | null = null;
    try {
      tokens = parseStoredTokens(await invoke("secure_get", { key: sessionKey }));
    } catch {
      // Unreadable tokens mean signed out.
    }
    const answer = await kept;
    if (this.decided) return;
    // Without stored tokens the person signed out meanwhile: the answer is not used.
    const refreshed = tokens !== null && answer !== null ? this.readRefreshed(answer, tokens.refreshToken) : null;
    if (refreshed === null) {
      this.tokens = tokens;
      return;
    }
    try {
      await this.store(refreshed, this.epoch);
    } catch (error) {
      if (error instanceof SignedOutError) return;
      console.error("refreshed tokens could not be stored", error);
      this.tokens = refreshed;
    }
  }

  /** The tokens of a kept refresh answer, or null when it cannot be read as tokens. */
  private readRefreshed(answer: HttpResponse, previousRefreshToken: string | undefined): StoredTokens | null {
    try {
      return this.readAnswer(answer, previousRefreshToken);
    } catch {
      return null;
    }
  }

  /** Drops the answer the host kept for a refresh this page has dealt with itself. */
  private forgetKeptRefresh(): Promise<void> {
    return invoke("http_take_kept", { name: refreshAnswerName }).then(
      () => undefined,
      () => undefined,
    );
  }

  settings(): Promise<CloudSettings> {
    this.settingsAnswer ??= invoke("cloud_settings").catch((error) => {
      this.settingsAnswer = null;
      throw error;
    });
    return this.settingsAnswer;
  }

  isSignedIn(): boolean {
    return isSignedIn(this.tokens, this.clock.now());
  }

  claims(): Claims {
    return claimsOf(this.tokens);
  }

  /** Called whenever the stored tokens are dropped because they can no longer be used. */
  onTokensDropped(listener: () => void): () => void {
    return this.dropListeners.add(listener);
  }

  async signIn(options: SignInOptions = {}): Promise<void> {
    const { signal } = options;
    const settings = await this.settings();
    const attempt = await this.attempt(settings);
    options.onLink?.(attempt.link);
    // The link stays on screen, so a browser that cannot be opened is not the end.
    invoke("opener_open_url", { url: attempt.link }).catch(() => undefined);

    const outcome = await untilAborted(attempt.result, signal);
    this.pending = null;
    if ("error" in outcome) throw new Error(errorMessage(outcome.error));
    const redirect = readRedirect(outcome.url, attempt.pair.state);
    if (!redirect.ok) throw new Error(redirect.message);

    const epoch = this.epoch;
    const tokens = await this.requestTokens(settings, {
      grant_type: "authorization_code",
      client_id: settings.identity_client_id,
      code: redirect.code,
      redirect_uri: attempt.redirectUri,
      code_verifier: attempt.pair.verifier,
    });
    if (signal?.aborted) throw new Error(cancelledMessage);
    if (epoch !== this.epoch) throw new SignedOutError();
    await this.store(tokens, epoch);
  }

  async signOut(): Promise<void> {
    await this.load();
    this.epoch += 1;
    this.decided = true;
    // A refresh under way must not sign the next page back in.
    void this.forgetKeptRefresh();
    const refreshToken = this.tokens?.refreshToken;
    this.tokens = null;
    this.refreshing = null;
    await this.write(() => invoke("secure_delete", { key: sessionKey })).catch(() => undefined);
    let settings: CloudSettings;
    try {
      settings = await this.settings();
    } catch {
      return;
    }
    await invoke("opener_open_url", { url: logoutUrl(settings) }).catch(() => undefined);
    if (refreshToken !== undefined) await this.revoke(settings, refreshToken);
  }

  async accessToken(forceRefresh = false): Promise<string> {
    await this.load();
    const tokens = this.tokens;
    if (tokens === null) throw new SignedOutError();
    if (!forceRefresh && !needsRefresh(tokens, this.clock.now())) return tokens.accessToken;
    if (this.refreshing === null) {
      const refresh = this.refresh();
      this.refreshing = refresh;
      const clear = () => {
        if (this.refreshing === refresh) this.refreshing = null;
      };
      refresh.then(clear, clear);
    }
    return (await this.refreshing).accessToken;
  }

  private async refresh(): Promise<StoredTokens> {
    const epoch = this.epoch;
    const refreshToken = this.tokens?.refreshToken;
    if (refreshToken === undefined) {
      await this.drop(epoch);
      throw new SignedOutError();
    }
    let tokens: StoredTokens;
    try {
      const settings = await this.settings();
      tokens = await this.requestTokens(
        settings,
        { grant_type: "refresh_token", client_id: settings.identity_client_id, refresh_token: refreshToken },
        refreshToken,
        refreshAnswerName,
      );
    } catch (error) {
      if (epoch !== this.epoch) throw new SignedOutError();
      if (error instanceof TokenError && refusalEndsSession(error.status)) {
        await this.drop(epoch);
        throw new SignedOutError();
      }
      throw error;
    }
    if (epoch !== this.epoch) {
      await this.forgetKeptRefresh();
      throw new SignedOutError();
    }
    try {
      await this.store(tokens, epoch);
    } catch (error) {
      if (error instanceof SignedOutError) throw error;
      // The old refresh token may be spent already: the new tokens serve this run, and
      // the store catches up at the next refresh.
      console.error("refreshed tokens could not be stored", error);
      this.tokens = tokens;
    }
    await this.forgetKeptRefresh();
    return tokens;
  }

  private async requestTokens(
    settings: CloudSettings,
    fields: Record<string, string>,
    previousRefreshToken?: string,
    keepAs?: string,
  ): Promise<StoredTokens> {
    const answer = await invoke("http_fetch", {
      url: tokenUrl(settings),
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
      body: textToBase64(formBody(fields)),
      ...(keepAs === undefined ? {} : { keepAs }),
    });
    return this.readAnswer(answer, previousRefreshToken);
  }

  /** Tokens from the token endpoint's answer; a refusal throws its TokenError. */
  private readAnswer(answer: HttpResponse, previousRefreshToken?: string): StoredTokens {
    let body: unknown = null;
    try {
      body = JSON.parse(base64ToText(answer.body));
    } catch {
      // An unreadable answer is judged by its status alone.
    }
    const retryAfter = retryAfterSeconds(headerValue(answer.headers, "retry-after"), this.clock.now());
    return readTokenAnswer(answer.status, body, this.clock.now(), previousRefreshToken, retryAfter);
  }

  /** The pending attempt while it still has time, else a new PKCE pair and listener. */
  private async attempt(settings: CloudSettings): Promise<Attempt> {
    const pending = this.pending;
    if (pending && !pending.settled && pending.deadline - this.clock.now() >= minimumReuseMs) {
      return pending;
    }
    const pair = await invoke("pkce_pair");
    const listener = await invoke("loopback_listen", { redirectUris, timeoutSecs: listenSeconds });
    const attempt: Attempt = {
      pair,
      redirectUri: listener.redirect_uri,
      link: authorizeUrl(settings, listener.redirect_uri, pair),
      deadline: this.clock.now() + listenSeconds * 1000,
      settled: false,
      result: invoke("loopback_wait", { id: listener.id }).then(
        (url) => ({ url }),
        (error: unknown) => ({ error }),
      ),
    };
    // Once the listener has answered, its port is free and its result is spent.
    attempt.result.then(() => {
      attempt.settled = true;
      if (this.pending === attempt) this.pending = null;
    });
    this.pending = attempt;
    return attempt;
  }

  /** Stores tokens and then uses them, unless a sign-out came first. */
  private async store(tokens: StoredTokens, epoch: number): Promise<void> {
    this.decided = true;
    const written = await this.write(() => invoke("secure_set", { key: sessionKey, value: serializeTokens(tokens) })).then(
      () => null,
      (error: unknown) => ({ error }),
    );
    // A sign-out that ran meanwhile queued its delete after this write, so the store is
    // empty again and memory was cleared: the caller must not use these tokens.
    if (epoch !== this.epoch) throw new SignedOutError();
    if (written !== null) throw written.error;
    this.tokens = tokens;
  }

  private async drop(epoch: number): Promise<void> {
    if (epoch !== this.epoch) return;
    const hadTokens = this.tokens !== null;
    this.tokens = null;
    this.decided = true;
    await this.write(() => invoke("secure_delete", { key: sessionKey })).catch(() => undefined);
    if (!hadTokens) return;
    this.dropListeners.notify();
  }

  // Credential-store writes go out one after another, so that a sign-out's delete can
  // never be overtaken by a store that started before it.
  private write<T>(operation: () => Promise<T>): Promise<T> {
    const next = this.writes.then(operation, operation);
    this.writes = next.catch(() => undefined);
    return next;
  }

  private async revoke(settings: CloudSettings, token: string): Promise<void> {
    const requestId = randomId();
    let timer: unknown;
    const limit = new Promise<void>((resolve) => {
      timer = this.clock.setTimeout(() => {
        invoke("http_cancel", { requestId }).catch(() => undefined);
        resolve();
      }, revokeLimitMs);
    });
    const request = invoke("http_fetch", {
      url: revokeUrl(settings),
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: textToBase64(formBody({ token, client_id: settings.identity_client_id })),
      requestId,
    }).then(
      () => undefined,
      () => undefined,
    );
    await Promise.race([request, limit]);
    this.clock.clearTimeout(timer);
  }
}

function untilAborted<T>(promise: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(new Error(cancelledMessage));
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(new Error(cancelledMessage));
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (error) => {
        signal.removeEventListener("abort", onAbort);
        reject(error);
      },
    );
  });
}

/** The program's one sign-in client; every cloud request takes its token from here. */
export const signInClient = new SignInClient();
