// An identity provider's token and revoke endpoints for the sign-in client's tests.
// By default every grant is answered with fresh tokens; a test can script the next
// answers or hold one in flight until it lets it go.
import type { FakeClock } from "./fake_clock";
import { formOf, type FakeAnswer, type FakeHttp } from "./fake_http";

/** An unsigned JWT with the given payload, as the client only reads it. */
export function unsignedJwt(payload: Record<string, unknown>): string {
  const part = (value: unknown) =>
    btoa(String.fromCharCode(...new TextEncoder().encode(JSON.stringify(value))))
      .replace(/\+/g, "-")
      .replace(/\//g, "_")
      .replace(/=+$/, "");
  return `${part({ alg: "none", typ: "JWT" })}.${part(payload)}.`;
}

export const person = { sub: "0b6f4f2e-5c1d-4c2a-9a57-6f0d2a1c9e11", name: "Ada Brenner", email: "ada@example.test" };

type Answer = FakeAnswer | ((form: Record<string, string>) => FakeAnswer | Promise<FakeAnswer>);

export class FakeTokenEndpoint {
  /** The form of every token request, in order. */
  grants: Record<string, string>[] = [];
  /** The form of every revoke request. */
  revocations: Record<string, string>[] = [];
  /** Lifetime of issued access tokens, in seconds. */
  lifetimeSecs = 3600;
  private script: Answer[] = [];
  private issued = 0;

  constructor(
    private readonly clock: FakeClock,
    readonly base = "https://auth.example.test",
  ) {}

  mount(http: FakeHttp): this {
    http.route(this.base + "/oauth2/token", async (request) => {
      const form = formOf(request);
      this.grants.push(form);
      const next = this.script.shift();
      if (next === undefined) return this.issue(form);
      return typeof next === "function" ? next(form) : next;
    });
    http.route(this.base + "/oauth2/revoke", (request) => {
      this.revocations.push(formOf(request));
      return { status: 200, body: "" };
    });
    return this;
  }

  /** Answers the next token request with `answer` instead of fresh tokens. */
  next(answer: Answer): this {
    this.script.push(answer);
    return this;
  }

  /** Holds the next token request until `release` is called, then answers it. */
  hold(): { release(answer?: FakeAnswer): void } {
    let release!: (answer?: FakeAnswer) => void;
    const gate = new Promise<FakeAnswer | undefined>((resolve) => (release = resolve));
    this.next(async (form) => (await gate) ?? this.issue(form));
    return { release: (answer) => release(answer) };
  }

  /** Fresh tokens; a refresh token only for the code grant unless `rotate` is set. */
  issue(form: Record<string, string>, rotate = true): FakeAnswer {
    this.issued += 1;
    const n = this.issued;
    const body: Record<string, unknown> = {
      access_token: unsignedJwt({ sub: person.sub, exp: Math.floor(this.clock.now() / 1000) + this.lifetimeSecs, n }),
      id_token: unsignedJwt(person),
      token_type: "Bearer",
      expires_in: this.lifetimeSecs,
    };
    if (form.grant_type === "authorization_code" || rotate) body.refresh_token = `refresh-${n}`;
    return { status: 200, body };
  }
}
