// Sign-in end to end: the dev cloud on loopback, the real program in a real window, and
// a stand-in browser registered as the desktop's web browser that picks a seeded person
// on the identity provider's page. The person signs in, stays signed in across a
// restart, has an expired access token refreshed on the next cloud call, and signs out
// with the refresh token revoked.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { browserHome, startOwnDevCloud } from "./signed_in_program.mjs";
import { Driver } from "./webdriver.mjs";

const exe = process.env.TQ_EXE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");
const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const deploymentFile = join(repo, "config/deployment.test.json");
const deployment = JSON.parse(readFileSync(deploymentFile, "utf8"));
const cloudApi = deployment.cloud_api_base_url;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return true;
    await sleep(150);
  }
  return check();
}

async function requests() {
  const response = await fetch(`${cloudApi}/__test/requests`);
  return (await response.json()).requests;
}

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
      await session.execute("location.reload()");
      assert.ok(
        await until(async () => (await requests()).slice(before).some((r) => r.grant_type === "refresh_token")),
        "the expired access token was refreshed",
      );
      assert.ok(await until(async () => (await chosenOrganization(session)) === org.name), "the frame loads after the refresh");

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
});
