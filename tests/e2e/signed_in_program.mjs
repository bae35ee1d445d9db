// The real program, signed in to the dev cloud through the real browser flow, for the
// end-to-end tests and benchmarks that need a person and their organization's data.
// The dev cloud runs on the test deployment's loopback ports; the system browser is the
// stand-in of browser.mjs, which chooses the person on the dev cloud's sign-in page.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Driver } from "./webdriver.mjs";

export const sourceDir = process.env.TQ_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "../..");
export const seed = JSON.parse(readFileSync(join(sourceDir, "devcloud/seed.json"), "utf8"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(check, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value || Date.now() > deadline) return value;
    await sleep(100);
  }
}

/**
 * Starts the dev cloud and the program (with `args` after its own), and signs `person`
 * in; `stop` ends all of it.
 */
export async function startSignedIn({ exe, person, args = [] }) {
  const home = mkdtempSync(join(tmpdir(), "tq-signed-in-"));
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const config = join(home, ".config");
  const data = join(home, ".local/share");
  mkdirSync(join(data, "applications"), { recursive: true });
  mkdirSync(config, { recursive: true });
  writeFileSync(
    join(data, "applications/tq-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=${process.execPath} ${join(sourceDir, "tests/e2e/browser.mjs")} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
  );
  writeFileSync(
    join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=tq-browser.desktop\nx-scheme-handler/https=tq-browser.desktop\n",
  );
  const env = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: data,
    TQ_BROWSER_PERSON: person.user_uuid,
    TQ_BROWSER_LOG: join(home, "browser.log"),
  };

  let cloudLog = "";
  const deploymentFile = join(sourceDir, "config/deployment.test.json");
  const cloud = spawn(join(sourceDir, "scripts/devcloud"), ["--deployment", deploymentFile], { env, stdio: ["ignore", "pipe", "pipe"] });
  cloud.stdout.on("data", (chunk) => (cloudLog += chunk));
  cloud.stderr.on("data", (chunk) => (cloudLog += chunk));
  let driver = null;
  let session = null;
  const stop = async () => {
    await session?.close();
    driver?.stop();
    cloud.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  };

  try {
    // Another dev cloud on the same ports would answer too, with its own state: only this
    // one's start line counts (it ends at once, saying why, when a port is taken).
    const up = await until(() => cloudLog.includes("devcloud: cloud API") || cloud.exitCode !== null);
    if (!up || cloud.exitCode !== null) throw new Error(`the dev cloud did not start: ${cloudLog}`);

    driver = await Driver.start(env);
    session = await driver.session(exe, ["--automation", ...args]);
    await session.setScriptTimeout(30000);

    const page = {
      env,
      session,
      stop,
      shown: (selector) => session.execute("return !!document.querySelector(arguments[0])", [selector]),
      textOf: (selector) => session.execute("return document.querySelector(arguments[0])?.textContent ?? null", [selector]),
      // WebDriver's element commands, so that a click is a real click on what is shown.
      async click(selector) {
        const found = await driver.request("POST", `/session/${session.id}/element`, { using: "css selector", value: selector });
        await driver.request("POST", `/session/${session.id}/element/${Object.values(found)[0]}/click`, {});
      },
    };

    if (!(await until(() => page.shown("button.primary")))) throw new Error("the sign-in screen did not show");
    await page.click("button.primary");
    if (!(await until(() => page.shown(".frame nav.sidebar"), 30000))) {
      let browser = "";
      try {
        browser = readFileSync(env.TQ_BROWSER_LOG, "utf8");
      } catch {}
      throw new Error(`the frame did not show after signing in; the browser stand-in did: ${browser || "nothing"}`);
    }
    if (!(await until(() => page.shown("#organization")))) throw new Error("the organizations did not load");
    return page;
  } catch (error) {
    await stop();
    throw error;
  }
}
