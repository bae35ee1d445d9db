// Runners → This computer in the real program, with stand-in limactl and Azure CLI on
// the path: from "Linux VM support" to a created, running VM with the coding image,
// progress lines visible on the way; then, against the dev cloud, connecting to a seeded
// runner group (its token created there and kept in the Secret Service) and starting
// the runner, which registers with its group a few seconds later and shows as online.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Driver } from "./webdriver.mjs";
import { startDevCloud, signInProgram } from "./devcloud.mjs";
import { click, invoke, openPath, tempHome, text, waitForText } from "./page.mjs";

const exe = process.env.TQ_EXE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");
const here = dirname(fileURLToPath(import.meta.url));
const repository = join(here, "../..");
const mara = { user_uuid: "1c2d3e4f-0a1b-4c5d-8e6f-7a8b9c0d1e11" };
const northwind = "5f0c7d1e-8a42-4c19-9b3e-2d6a1f4e7c01";

const stepState = (session, id) => session.execute(`return document.querySelector('[data-step="${id}"]')?.dataset.state ?? null`);
const waitForStep = (session, id, state, ms = 30000) =>
  session.waitFor(`return document.querySelector('[data-step="${id}"]')?.dataset.state === ${JSON.stringify(state)}`, ms);
const idle = (session, ms = 60000) => session.waitFor(`return !document.querySelector(".busy")`, ms);

async function setInput(session, selector, value) {
  await session.execute(
    `const el = document.querySelector(arguments[0]);
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(el, arguments[1]);
     el.dispatchEvent(new Event("input", { bubbles: true }));
     el.dispatchEvent(new Event("change", { bubbles: true }));`,
    [selector, value],
  );
}

describe("Runners page", () => {
  let home;
  let env;
  let driver;
  let state;
  let cloud;

  before(async () => {
    const temp = tempHome("tq-runner-e2e-");
    home = temp.home;
    state = join(home, "vm-state");
    cloud = await startDevCloud(repository);
    env = {
      ...process.env,
      ...temp.env,
      PATH: `${join(here, "stand_ins")}:/usr/bin:/bin`,
      TQ_STAND_IN_STATE: state,
      TQ_STAND_IN_CLOUD: cloud.apiBaseUrl,
    };
    driver = await Driver.start(env);
  });

  after(async () => {
    driver?.stop();
    await cloud?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("from VM support to a running VM with the coding image", async () => {
    const session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      await signInProgram(session, cloud, mara);
      await openPath(session, "/runners");

      assert.ok(await waitForStep(session, "support", "done"), await text(session, "body"));
      assert.equal(await text(session, '[data-step="support"] .detail'), "Installed · 1.0.3");
      assert.equal(await stepState(session, "vm"), "todo");

      await setInput(session, "input[name=cpus]", "2");
      await click(session, '[data-action="create"]');
      assert.ok(await waitForText(session, ".busy", "Creating the VM (first time downloads Ubuntu)"));
      // Lima's structured lines reach the page as their message.
      assert.ok(await waitForText(session, ".progress", "Downloading the Ubuntu image"), await text(session, "main"));
      assert.ok(await idle(session));
      assert.ok(await waitForStep(session, "vm", "done"));
      assert.match(await text(session, '[data-step="vm"] .detail'), /^Running · 2 CPUs · 6 GB memory · 60 GB disk( \(\d+ GB used\))?$/);
      assert.ok((await text(session, ".progress")).includes("Waiting for the instance to be running"));
      assert.match(readFileSync(join(state, "calls"), "utf8"), /^create --name=tessavel-agents --cpus=2 --memory=6 --disk=60 /m);

      assert.equal(await stepState(session, "image"), "todo");
      await setInput(session, "input[name=image]", "tessavel.azurecr.io/quorvan/coding:v0.20.41");
      await click(session, '[data-action="download"]');
      assert.ok(await waitForText(session, ".busy", "Downloading the coding image"));
      assert.ok(await waitForText(session, ".progress", "layer 2/2 done"));
      assert.ok(await idle(session));
      assert.ok(await waitForStep(session, "image", "done"), await text(session, "main"));
      assert.equal(readFileSync(join(state, "registry-token"), "utf8").trim(), "registry-token-for-tessavel");
      // The provider's registry never shows in the field or the progress.
      assert.equal(await session.execute("return document.querySelector('input[name=image]').value"), "");
      assert.ok(!(await text(session, ".progress")).includes("azurecr"));

      // Stopping the VM stops the runner first.
      await click(session, '[data-action="stop-vm"]');
      assert.ok(await idle(session));
      assert.ok(await waitForStep(session, "vm", "working"));
      const calls = readFileSync(join(state, "calls"), "utf8").split("\n");
      const stopRunner = calls.findIndex((c) => c.includes("nerdctl stop -t 60 tessavel-runner"));
      const stopVm = calls.findIndex((c) => c.startsWith("stop tessavel-agents"));
      assert.ok(stopRunner >= 0 && stopRunner < stopVm, calls.join("\n"));
      await click(session, '[data-action="start-vm"]');
      assert.ok(await idle(session));
      assert.ok(await waitForStep(session, "vm", "done"));
    } finally {
      await session.close();
    }
  });

  test("connects to a seeded runner group and starts the runner", async () => {
    const session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      const org = northwind;
      await signInProgram(session, cloud, mara);
      await openPath(session, "/runners");
      assert.ok(await waitForStep(session, "vm", "done"), await text(session, "body"));
      assert.ok(await session.waitFor(`return !!document.querySelector("select[name=group] option")`, 20000), await text(session, "main"));
      await session.execute(
        `const select = document.querySelector("select[name=group]");
         select.value = "61000000-0000-4000-8000-000000000001";
         select.dispatchEvent(new Event("change", { bubbles: true }));`,
      );
      await click(session, '[data-action="connect"]');
      assert.ok(await idle(session));
      assert.equal(await session.execute(`return document.querySelector("[role=alert]")?.textContent ?? null`), null);
      assert.ok(await waitForStep(session, "connection", "done"));
      assert.ok(await waitForStep(session, "runner", "working"));

      const stored = JSON.parse(await invoke(session, "secure_get", { key: `tessavel.runner-token.${org}` }));
      assert.ok(stored.token && stored.tokenUuid);
      // The token is the cloud's, bound to the organization, and reached the VM only through the key file.
      const me = await fetch(`${cloud.apiBaseUrl}/api/auth/me`, { headers: { Authorization: `Bearer ${stored.token}` } });
      assert.equal(me.status, 200);
      assert.equal((await me.json()).organization_uuid, org);
      assert.equal(readFileSync(join(state, "api-key"), "utf8").trim(), stored.token);
      const container = readFileSync(join(state, "container"), "utf8");
      assert.ok(container.includes("runner serve --group 61000000-0000-4000-8000-000000000001") && !container.includes(stored.token));

      // The runner reports itself with that token; the cloud takes a few seconds to list
      // the instance as online, and the page's refresh finds it there.
      assert.match(await text(session, '[data-step="runner"] .detail'), /^Running · (registering|online)/);
      assert.ok(await waitForStep(session, "runner", "done", 45000), await text(session, "main"));
      assert.match(await text(session, '[data-step="runner"] .detail'), /^Running · online · /);
    } finally {
      await session.close();
    }
  });
});
