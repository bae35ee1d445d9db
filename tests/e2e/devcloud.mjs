// Starts the dev cloud for a test and signs a seeded person in the way the program does
// (authorization code with PKCE through the sign-in page).
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startDevCloud(script) {
  const repository = join(dirname(script), "..");
  const deployment = JSON.parse(readFileSync(join(repository, "config/deployment.test.json"), "utf8"));
  const child = spawn(script, ["--deployment", join(repository, "config/deployment.test.json"), "--test-control"], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  const exited = new Promise((r) => child.once("exit", r));
  const cloud = {
    apiBaseUrl: deployment.cloud_api_base_url,
    identityBaseUrl: deployment.identity_base_url,
    clientId: deployment.identity_client_id,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill();
      await exited;
    },
  };
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    try {
      await fetch(`${cloud.apiBaseUrl}/api/auth/me`);
      return cloud;
    } catch {
      await sleep(100);
    }
  }
  await cloud.stop();
  throw new Error("the dev cloud did not start");
}

export async function signIn(cloud, person) {
  const verifier = randomBytes(32).toString("base64url");
  const redirectUri = "http://127.0.0.1:5190/auth/callback";
  const cookies = new Map();
  const browse = async (url, init = {}) => {
    const headers = new Headers(init.headers);
    if (cookies.size) headers.set("Cookie", [...cookies].map(([k, v]) => `${k}=${v}`).join("; "));
    const response = await fetch(url, { ...init, headers, redirect: "manual" });
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(";");
      const [name, ...value] = pair.trim().split("=");
      cookies.set(name, value.join("="));
    }
    return response;
  };
  const follow = async (url, init) => {
    let response = await browse(url, init);
    while (response.status >= 300 && response.status < 400) {
      url = new URL(response.headers.get("location"), url).toString();
      if (url.startsWith(redirectUri)) return { url };
      response = await browse(url);
    }
    return { url, response };
  };
  const authorize = new URL("/oauth2/authorize", cloud.identityBaseUrl);
  for (const [k, v] of Object.entries({
    response_type: "code",
    client_id: cloud.clientId,
    redirect_uri: redirectUri,
    scope: "openid email profile",
    state: randomBytes(8).toString("hex"),
    code_challenge: createHash("sha256").update(verifier).digest("base64url"),
    code_challenge_method: "S256",
  })) {
    authorize.searchParams.set(k, v);
  }
  let landing = await follow(authorize.toString());
  if (landing.response) {
    const action = /<form method="post" action="([^"]+)"/.exec(await landing.response.text())[1].replaceAll("&amp;", "&");
    landing = await follow(new URL(action, landing.url).toString(), {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ person: person.user_uuid }).toString(),
    });
  }
  const code = new URL(landing.url).searchParams.get("code");
  const response = await fetch(new URL("/oauth2/token", cloud.identityBaseUrl), {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ grant_type: "authorization_code", client_id: cloud.clientId, code, redirect_uri: redirectUri, code_verifier: verifier }).toString(),
  });
  if (response.status !== 200) throw new Error(`sign-in failed: ${response.status} ${await response.text()}`);
  return response.json();
}
