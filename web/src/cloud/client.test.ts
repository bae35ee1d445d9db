import { afterEach, describe, expect, it, vi } from "vitest";
import { SignedOutError } from "../auth/state";
import { FakeHost } from "../test/fake_host";
import { FakeHttp, jsonOf, type FakeAnswer } from "../test/fake_http";
import { checkToken, CloudClient, CloudError, cloudClientFor, forgetCloudClients } from "./client";

afterEach(() => vi.unstubAllGlobals());

const api = "https://api.example.test";

function setup(answers: (FakeAnswer | (() => FakeAnswer))[]) {
  const host = new FakeHost();
  const http = new FakeHttp().install(host);
  http.route(api, () => {
    const next = answers.shift();
    if (next === undefined) throw new Error("no more answers");
    return typeof next === "function" ? next() : next;
  });
  host.install();
  let issued = 0;
  const session = {
    forced: 0,
    settings: async () => ({
      identity_base_url: "https://auth.example.test",
      identity_client_id: "desktop",
      identity_logout_uri: "https://example.test/bye",
      cloud_api_base_url: api + "/",
      workflow_api_base_url: "https://workflows.example.test",
      default_coding_image: "registry.example.test/coding:1",
    }),
    accessToken: async (force = false) => {
      if (force) {
        session.forced += 1;
        issued += 1;
      }
      return `token-${issued}`;
    },
  };
  return { http, session, client: new CloudClient(session, "org-2") };
}

describe("cloud client", () => {
  it("posts JSON with the bearer and the organization, and reads JSON back", async () => {
    const t = setup([{ status: 200, body: { pipelines: [] } }]);
    await expect(t.client.op("decision.board.list", { parts: ["pipelines"] })).resolves.toEqual({ pipelines: [] });
    const [request] = t.http.requests;
    expect(request.url).toBe(`${api}/api/ops/decision.board.list`);
    expect(request.method).toBe("POST");
    expect(request.headers).toMatchObject({
      Authorization: "Bearer token-0",
      "X-Organization": "org-2",
      "Content-Type": "application/json",
    });
    expect(jsonOf(request)).toEqual({ parts: ["pipelines"] });
  });

  it("answers a 401 with one forced refresh and one retry", async () => {
    const t = setup([{ status: 401, body: { code: "unauthorized", message: "The token has expired." } }, { status: 200, body: {} }]);
    await expect(t.client.me()).resolves.toEqual({});
    expect(t.session.forced).toBe(1);
    expect(t.http.requests.map((r) => [r.method, r.headers.Authorization])).toEqual([
      ["GET", "Bearer token-0"],
      ["GET", "Bearer token-1"],
    ]);
  });

  it("gives up after the retry is refused too", async () => {
    const t = setup([
      { status: 401, body: { code: "unauthorized", message: "The token has expired." } },
      { status: 401, body: { code: "unauthorized", message: "The token was revoked." } },
      { status: 200, body: {} },
    ]);
    await expect(t.client.me()).rejects.toMatchObject({ status: 401, code: "unauthorized", message: "The token was revoked." });
    expect(t.session.forced).toBe(1);
    expect(t.http.requests).toHaveLength(2);
  });

  it.each<[string, FakeAnswer | (() => FakeAnswer), Partial<CloudError>]>([
    [
      "the server's message",
      { status: 403, body: { code: "forbidden", message: "You are not a member of this organization." } },
      { status: 403, code: "forbidden", message: "You are not a member of this organization." },
    ],
    ["the status without a body", { status: 502, body: "<html>Bad gateway</html>" }, { status: 502, code: "http_502", message: "The cloud answered 502." }],
    ["an unreadable success", { status: 200, body: "{oops" }, { status: 200, code: "bad_answer", message: "The cloud sent an answer that could not be read." }],
    [
      "the host's network failure",
      () => {
        throw new Error("the request failed: Couldn't connect to server");
      },
      { status: 0, code: "network", message: "The request failed: Couldn't connect to server." },
    ],
  ])("fails with one sentence: %s", async (_name, answer, expected) => {
    const t = setup([answer]);
    const error = await t.client.op("ticket.search", {}).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CloudError);
    expect(error).toMatchObject(expected);
  });

  it("fails with the signed-out sentence when there is no session", async () => {
    const t = setup([]);
    t.session.accessToken = async () => {
      throw new SignedOutError();
    };
    await expect(t.client.me()).rejects.toMatchObject({ code: "signed_out", message: "You are signed out." });
    expect(t.http.requests).toEqual([]);
  });

  it("keeps one client per person and organization", () => {
    const { session } = setup([]);
    const a = cloudClientFor(session, "person-1", "org-1");
    expect(cloudClientFor(session, "person-1", "org-1")).toBe(a);
    expect(cloudClientFor(session, "person-1", "org-2")).not.toBe(a);
    expect(cloudClientFor(session, "person-2", "org-1")).not.toBe(a);
    forgetCloudClients();
    expect(cloudClientFor(session, "person-1", "org-1")).not.toBe(a);
  });
});

describe("asking the cloud about a token of its own", () => {
  it("sends the token alone to /api/auth/me and reads the organization", async () => {
    const host = new FakeHost().on("cloud_settings", () => ({ cloud_api_base_url: api + "/" }) as never);
    const http = new FakeHttp().install(host);
    const answers: FakeAnswer[] = [
      { status: 200, body: { organization_uuid: "org-7", organizations: [] } },
      { status: 401, body: { code: "unauthorized", message: "No." } },
      { status: 200, body: "not json" },
    ];
    http.route(api, () => answers.shift()!);
    host.install();
    expect(await checkToken("tok-1")).toEqual({ status: 200, organization_uuid: "org-7" });
    expect(http.requests[0]).toMatchObject({ url: `${api}/api/auth/me`, method: "GET", headers: { Authorization: "Bearer tok-1" } });
    expect(http.requests[0].headers).not.toHaveProperty("X-Organization");
    expect(await checkToken("tok-1")).toEqual({ status: 401, organization_uuid: null });
    expect(await checkToken("tok-1")).toEqual({ status: 200, organization_uuid: null });
  });
});
