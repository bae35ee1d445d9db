// The dev cloud for end-to-end tests, and a seeded person signed in the way the program
// does it (authorization code with PKCE through the sign-in page).
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { join } from "node:path";
import { deployment, devcloudArguments } from "./deployment.mjs";
import { invoke, reload } from "./page.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Starts the dev cloud on the test deployment's ports. When another test run's dev cloud
 * already holds them, that one answers instead (same seed, same deployment).
 */
export async function startDevCloud(repository) {
  const child = spawn(join(repository, "scripts/devcloud"), [...devcloudArguments, "--test-control"], {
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
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null && i > 0 && !(await answers(cloud))) break;
    if (await answers(cloud)) return cloud;
    await sleep(100);
  }
  await cloud.stop();
  throw new Error("the dev cloud did not start");
}

async function answers(cloud) {
  try {
    await fetch(`${cloud.apiBaseUrl}/api/auth/me`);
    await fetch(`${cloud.identityBaseUrl}/.well-known/openid-configuration`);
    return true;
  } catch {
    return false;
  }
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

/** Signs `person` in at the dev cloud and stores the session as the program's sign-in client keeps it. */
export async function signInProgram(session, cloud, person) {
  // A session left in the keyring by an earlier test belongs to a dev cloud that is gone:
  // the page would drop it, possibly after the new one was stored. Start signed out.
  await invoke(session, "secure_delete", { key: "cognito.session" });
  await reload(session);
  const tokens = await signIn(cloud, person);
  await invoke(session, "secure_set", {
    key: "cognito.session",
    value: JSON.stringify({
      accessToken: tokens.access_token,
      idToken: tokens.id_token,
      refreshToken: tokens.refresh_token,
      expiresAt: Date.now() + tokens.expires_in * 1000,
    }),
  });
}
