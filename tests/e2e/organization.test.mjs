// Organization, Connections and Settings → General in the real program, signed in to the
// dev cloud as an owner: a token created (its secret shown once) and revoked, a service
// reconnected through its page in the stand-in browser, start at sign-in turned on and
// off, and the theme switched.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { deployment } from "./deployment.mjs";
import { invoke, openPath } from "./page.mjs";
import { seed, startSignedIn, until } from "./signed_in_program.mjs";

const exe = process.env.TQ_EXE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");

const mara = seed.people[0];
const cloudApi = deployment.cloud_api_base_url;
const ticketry = "c0000000-0000-4000-8000-00000000c003";

describe("organization, connections and general settings", () => {
  let page;
  const js = (script, args = []) => page.session.execute(script, args);
  const textOf = (selector) => page.textOf(selector);
  const shown = (selector) => page.shown(selector);
  const me = async (token) => (await fetch(`${cloudApi}/api/auth/me`, { headers: { Authorization: `Bearer ${token}` } })).status;

  before(async () => {
    page = await startSignedIn({ exe, person: mara });
  });
  after(async () => {
    await page?.stop();
  });

  test("a token is created with its secret shown once, then only its name, and revoked", async () => {
    await openPath(page.session, "/organization");
    assert.ok(await until(() => shown("form.create-token")), await textOf("main"));
    assert.equal(await textOf("[data-field=role]"), "Owner");
    await js(
      `const input = document.querySelector("input[name=token-name]");
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "Release robot");
       input.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
    await page.click("[data-action=create-token]");
    assert.ok(await until(() => js(`return document.querySelector("input.secret")?.value.startsWith("tqr_") ?? false`)));
    const secret = await js(`return document.querySelector("input.secret").value`);
    const uuid = await js(`return document.querySelector(".new-token").dataset.token`);
    assert.match(await textOf(".new-token"), /will not be shown again/);
    assert.equal(await me(secret), 200, "the shown secret is a working token of the organization");

    await page.click("[data-action=dismiss-token]");
    await openPath(page.session, "/organization");
    assert.ok(await until(() => shown(`tr[data-token="${uuid}"]`)));
    assert.match(await textOf(`tr[data-token="${uuid}"]`), /Release robot/);
    assert.ok(!(await textOf("main")).includes(secret), "after the first showing only the name is left");

    await page.click(`tr[data-token="${uuid}"] [data-action=revoke]`);
    assert.ok(await until(() => shown("[role=alertdialog]")));
    await page.click("[data-action=confirm]");
    assert.ok(await until(async () => !(await shown(`tr[data-token="${uuid}"]`))), "the revoked token leaves the list");
    assert.equal(await me(secret), 401);
  });

  test("a service is reconnected through its page in the browser", async () => {
    await openPath(page.session, "/connections");
    const status = `tr[data-connection="${ticketry}"] [data-status]`;
    assert.ok(await until(() => shown(status)), await textOf("main"));
    assert.equal(await textOf(status), "Needs attention");
    await page.click(`tr[data-connection="${ticketry}"] [data-action=reconnect]`);
    // The stand-in browser opens the service's page and authorizes; the list follows.
    assert.ok(await until(async () => (await textOf(status)) === "Connected", 30000), await textOf("main"));
  });

  test("start at sign-in writes the autostart entry and removes it again", async () => {
    const entry = join(page.env.XDG_CONFIG_HOME, "autostart", "dev.tessavel.quorvan.desktop");
    await openPath(page.session, "/settings/general");
    assert.ok(await until(() => shown("input[name=autostart]")), await textOf("main"));
    assert.equal(await js(`return document.querySelector("input[name=autostart]").checked`), false);
    await page.click("input[name=autostart]");
    assert.ok(await until(() => existsSync(entry)));
    assert.match(readFileSync(entry, "utf8"), / --background\n/);
    assert.ok(await until(() => js(`const box = document.querySelector("input[name=autostart]"); return box.checked && !box.disabled`)));
    await page.click("input[name=autostart]");
    assert.ok(await until(() => !existsSync(entry)));
  });

  test("the theme switches the page's colours and the window's frame", async () => {
    await openPath(page.session, "/settings/general");
    assert.ok(await until(() => shown("input[name=theme][value=dark]")));
    const background = () => js(`return getComputedStyle(document.documentElement).backgroundColor`);
    const light = await background();
    await page.click("input[name=theme][value=dark]");
    assert.ok(await until(async () => (await background()) !== light));
    assert.equal(await js(`return document.documentElement.dataset.theme ?? null`), "dark");
    assert.equal(await invoke(page.session, "window_theme"), "dark");

    // The choice holds across a reload of the page.
    await openPath(page.session, "/settings/general");
    assert.ok(await until(async () => (await background()) !== light));

    await page.click("input[name=theme][value=light]");
    assert.ok(await until(async () => (await background()) === light));
    assert.equal(await invoke(page.session, "window_theme"), "light");
  });

  test("About shows the version, the dev cloud and the licences the build ships", async () => {
    await openPath(page.session, "/settings/about");
    assert.ok(await until(() => shown("[data-field=version]")), await textOf("main"));
    assert.equal(await textOf("[data-field=version]"), "0.1.61");
    assert.equal(await textOf("[data-field=deployment]"), `Dev cloud at ${cloudApi}`);
    for (const component of ["libwebkit2gtk-4.1-0", "libc6", "preact"]) {
      assert.ok(await until(() => shown(`[data-component="${component}"]`)), `${component} is listed`);
    }
    await page.click('[data-component="preact"] summary');
    assert.ok(await until(async () => /MIT License/i.test(await textOf('[data-component="preact"] pre'))));
  });
});
