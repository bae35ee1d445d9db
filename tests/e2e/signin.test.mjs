// Sign-in end to end: the dev cloud on loopback, the real program in a real window, and
// a stand-in browser registered as the desktop's web browser that picks a seeded person
// on the identity provider's page. The person signs in, stays signed in across a
// restart, has an expired access token refreshed on the next cloud call, and signs out
// with the refresh token revoked. Against a stricter cloud it keeps its tokens through a
// busy sign-in service and a busy cloud API and says so, and refreshes short-lived
// tokens on its own, also when a refresh does not rotate the refresh token. Over TLS,
// its many cloud calls share a few kept connections.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { browserHome, startOwnDevCloud } from "./signed_in_program.mjs";
import { Driver } from "./webdriver.mjs";
import { deployment } from "./deployment.mjs";

const exe = process.env.TQ_EXE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");
const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const cloudApi = deployment.cloud_api_base_url;
const secure = new URL(cloudApi).protocol === "https:";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A check that throws counts as not yet: right after a reload, a script run in the page
// may meet the page that is going away ("Load failed").
async function until(check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await Promise.resolve().then(check).catch(() => false)) return true;
    await sleep(150);
  }
  return check();
}

async function requests() {
  const response = await fetch(`${cloudApi}/__test/requests`);
  return (await response.json()).requests;
}

async function tokenRequestsWaiting() {
  const response = await fetch(`${cloudApi}/__test/tokens`);
  return (await response.json()).waiting;
}

async function tlsHandshakes() {
  const response = await fetch(`${cloudApi}/__test/tls`);
  return (await response.json()).handshakes;
}

async function control(path, body) {
  const response = await fetch(`${cloudApi}/__test/${path}`, { method: "POST", body: JSON.stringify(body ?? {}) });
  assert.equal(response.status, 200, `${path}: ${await response.text()}`);
}

const invokeScript = `
  const [name, body, done] = arguments;
  fetch("ipc://localhost/" + name, { method: "POST", headers: { "Content-Type": "application/json" }, body })
    .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`;

/** The tokens the program keeps in the credential store. */
async function storedSession(session) {
  const answer = await session.executeAsync(invokeScript, ["secure_get", JSON.stringify({ key: "cognito.session" })]);
  assert.equal(answer.status, 200, answer.text);
  const value = JSON.parse(answer.text);
  return value === null ? null : JSON.parse(value);
}

const jwtClaims = (token) => JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
// The Overview with both its cards answered, in a page loaded since `stale` was set.
const overviewShown = (session) =>
  session.execute(`const cards = [...document.querySelectorAll(".overview .card")];
    return !window.__stale && cards.length === 2 && cards.every((c) => c.getAttribute("aria-busy") === "false" && !c.querySelector(".error"))`);
const alertText = (session) => session.execute(`return document.querySelector(".frame [role=alert]")?.textContent ?? ""`);

const pageText = (session) => session.execute("return document.body.innerText");
// The organization the frame's switcher has chosen.
const chosenOrganization = (session) =>
  session.execute(`return document.querySelector("select#organization")?.selectedOptions[0]?.textContent ?? ""`);

function clickButton(session, label) {
  return session.execute(
    `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]);
     if (b) b.click();
     return !!b;`,
    [label],
  );
}

describe("sign-in against the dev cloud", () => {
  let home;
  let devcloud;
  let driver;
  let browserLog;
  let person;
  let org;

  before(async () => {
    // Someone who belongs to two organizations, so that the switcher has a choice.
    const seed = JSON.parse(readFileSync(join(repo, "devcloud/seed.json"), "utf8"));
    person = seed.people.find((p) => p.organizations.length > 1);
    org = seed.organizations.find((o) => o.uuid === person.organizations[0]);
    const fixture = browserHome("tq-signin-", person.email);
    home = fixture.home;
    browserLog = fixture.browserLog;
    devcloud = await startOwnDevCloud({ testControl: true });
    driver = await Driver.start(fixture.env);
  });

  after(async () => {
    driver?.stop();
    await devcloud?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("sign in, survive a restart, refresh an expired token, sign out", async () => {
    let session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.ok(await until(async () => clickButton(session, "Sign in")), "the sign-in screen offers Sign in");
      assert.ok(
        await until(async () => (await pageText(session)).includes(person.email), 30000),
        `signed in as ${person.email}; the browser went: ${readFileSync(browserLog, "utf8")}`,
      );
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name), "the organization shows");
      // The README's picture of the signed-in window is taken here, from this real run.
      if (process.env.TQ_SCREENSHOT) {
        await until(async () => !(await pageText(session)).includes("Loading"), 10000);
        const windows = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Tessavel Quorvan$"], { encoding: "utf8" });
        execFileSync("import", ["-window", windows.trim().split("\n")[0], process.env.TQ_SCREENSHOT]);
      }
    } finally {
      await session.close();
    }

    // A new start finds the tokens in the credential store.
    session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.ok(await until(async () => (await pageText(session)).includes(person.email)), "still signed in after a restart");

      // Every access token expires; the next cloud call refreshes and goes on.
      const before = (await requests()).length;
      assert.equal((await fetch(`${cloudApi}/__test/expire-access-tokens`, { method: "POST" })).status, 200);
      // The same page goes on to another section, as a person would.
      await session.execute(`history.pushState(null, "", "/decisions"); dispatchEvent(new PopStateEvent("popstate"));`);
      assert.ok(
        await until(async () => (await requests()).slice(before).some((r) => r.grant_type === "refresh_token")),
        "the expired access token was refreshed",
      );
      assert.ok(
        await until(async () => (await chosenOrganization(session)) === org.name),
        `the frame loads after the refresh; the page at ${await session.execute("return location.href")} shows: ${await pageText(session)}`,
      );

      // A reload while a refresh is under way: that refresh spends the stored refresh
      // token (the dev cloud rotates them), so the new page must sign in with its answer,
      // which the host keeps, and never send the spent token again.
      await control("tokens", { answer_delay_ms: 2000 });
      try {
        await control("expire-access-tokens");
        const beforeReload = (await requests()).length;
        await session.execute(`history.pushState(null, "", "/overview"); dispatchEvent(new PopStateEvent("popstate"));`);
        assert.ok(await until(async () => (await tokenRequestsWaiting()) > 0), "a refresh is under way");
        await session.execute("window.__stale = true; location.reload()");
        assert.ok(
          await until(
            async () => (await session.execute("return !window.__stale")) && (await chosenOrganization(session)) === org.name,
            30000,
          ),
          `still signed in after the reload; the page shows: ${await pageText(session)}`,
        );
        const grants = (await requests()).slice(beforeReload).filter((r) => r.grant_type === "refresh_token");
        assert.deepEqual(grants.map((r) => r.status), [200], "one refresh, and no second one with the spent token");
      } finally {
        await control("tokens", { answer_delay_ms: 0 });
      }

      // Signing out revokes the refresh token and returns to the sign-in screen.
      const beforeSignOut = (await requests()).length;
      assert.ok(await clickButton(session, "Sign out"));
      assert.ok(
        await until(async () => (await requests()).slice(beforeSignOut).some((r) => r.path.startsWith("/oauth2/revoke"))),
        "the refresh token was revoked",
      );
      assert.ok(await until(async () => (await session.execute(
        `return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Sign in")`))));
    } finally {
      await session.close();
    }
  });

  test("a stricter cloud: short-lived tokens refreshed without rotation, a busy sign-in service and cloud API", async () => {
    const session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.ok(await until(async () => clickButton(session, "Sign in")), "the sign-in screen offers Sign in");
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name, 30000), "signed in");
      const signedIn = await storedSession(session);

      // Access tokens live 125 seconds and refreshes keep the refresh token: the program
      // reads the expiry from the signed token and refreshes on its own 120 seconds ahead.
      await control("tokens", { access_token_ttl_seconds: 125, rotate_refresh_tokens: false });
      await control("expire-access-tokens");
      let before = (await requests()).length;
      await session.execute("location.reload()");
      assert.ok(await until(async () => (await storedSession(session))?.accessToken !== signedIn.accessToken), "refreshed once expired");
      const renewed = await storedSession(session);
      assert.equal(renewed.refreshToken, signedIn.refreshToken, "a refresh without a new refresh token keeps the old one");
      assert.equal(renewed.expiresAt, jwtClaims(renewed.accessToken).exp * 1000);
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name));
      while (Date.now() < renewed.expiresAt - 119_000) await sleep(250);
      before = (await requests()).length;
      await session.execute("location.reload()");
      assert.ok(
        await until(async () => (await requests()).slice(before).some((r) => r.grant_type === "refresh_token" && r.status === 200)),
        "the program refreshed a token about to expire without being told",
      );
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name));

      // The sign-in service is down while the access token is refused: the person stays
      // signed in, is told when to try again, and Retry works once it is back.
      await control("tokens", { access_token_ttl_seconds: 300, rotate_refresh_tokens: true });
      await control("refuse", { service: "token", status: 503, retry_after_seconds: 7, times: 1000 });
      await control("expire-access-tokens");
      const kept = await storedSession(session);
      await session.execute("location.reload()");
      assert.ok(
        await until(async () => (await alertText(session)).includes("The sign-in service is unavailable for now. Try again in 7 seconds.")),
        `the window says what happened: ${await pageText(session)}`,
      );
      assert.deepEqual(await storedSession(session), kept, "the tokens are kept");
      await control("refuse", { service: "token", status: 503, times: 0 });
      assert.ok(await session.execute(`const b = document.querySelector(".frame [role=alert] button"); b?.click(); return !!b;`));
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name), "loaded after the service came back");

      // The cloud API is rate limited: the same, without touching the tokens at all.
      await control("refuse", { service: "api", status: 429, retry_after_seconds: 30, times: 1000 });
      const current = await storedSession(session);
      await session.execute("location.reload()");
      assert.ok(
        await until(async () => (await alertText(session)).includes("The cloud API is getting too many requests. Try again in 30 seconds.")),
        `the window says what happened: ${await pageText(session)}`,
      );
      assert.deepEqual(await storedSession(session), current);
      await control("refuse", { service: "api", status: 429, times: 0 });
      assert.ok(await session.execute(`const b = document.querySelector(".frame [role=alert] button"); b?.click(); return !!b;`));
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name));
    } finally {
      await session.close();
    }
  });

  // Counted by the dev cloud over every server, the relay's among them: a client that
  // made a new connection per call would need one handshake for each.
  test("over TLS, many cloud calls share a few kept connections", { skip: !secure && "this build's cloud is plain HTTP" }, async (t) => {
    const session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      // Still signed in from the test before, unless its tokens were given up meanwhile.
      const signInOffered = () =>
        session.execute(`return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Sign in")`);
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name || (await signInOffered())));
      if (await signInOffered()) assert.ok(await clickButton(session, "Sign in"));
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name, 30000), `signed in: ${await pageText(session)}`);
      assert.ok(await until(() => overviewShown(session)), `the Overview loads: ${await pageText(session)}`);
      const handshakesBefore = await tlsHandshakes();
      const callsBefore = (await requests()).length;
      // Each load of the page asks the cloud for the person, the organizations and the
      // Overview's figures again.
      for (let i = 0; i < 8; i++) {
        await session.execute("window.__stale = true; location.reload()");
        assert.ok(await until(() => overviewShown(session)), `the Overview loads again: ${await pageText(session)}`);
      }
      const calls = (await requests()).length - callsBefore;
      const handshakes = (await tlsHandshakes()) - handshakesBefore;
      t.diagnostic(`${handshakes} TLS handshakes for ${calls} cloud calls`);
      assert.ok(calls >= 24, `the page made ${calls} cloud calls`);
      assert.ok(handshakes * 4 <= calls, `${handshakes} TLS handshakes for ${calls} cloud calls`);
    } finally {
      await session.close();
    }
  });
});
