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
import { devcloudArguments } from "./deployment.mjs";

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
/**
 * A temporary HOME whose desktop opens web links in the stand-in browser, which picks the
 * person whose entry on the sign-in page shows `person` (an email or a uuid); `env` is
 * the environment the program runs in there.
 */
export function browserHome(prefix, person) {
  const home = mkdtempSync(join(tmpdir(), prefix));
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
  const browserLog = join(home, "browser.log");
  writeFileSync(browserLog, "");
  const env = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: data,
    TQ_BROWSER_PERSON: person,
    TQ_BROWSER_LOG: browserLog,
  };
  return { home, browserLog, env };
}

/**
 * Starts this test's own dev cloud on the test deployment's ports. Another dev cloud on
 * the same ports would answer too, with its own state: only this one's start line counts
 * (it ends at once, saying why, when a port is taken).
 */
export async function startOwnDevCloud({ env = process.env, testControl = false } = {}) {
  let log = "";
  const args = [...devcloudArguments, ...(testControl ? ["--test-control"] : [])];
  const child = spawn(join(sourceDir, "scripts/devcloud"), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  const cloud = {
    log: () => log,
    async stop() {
      if (!ended()) child.kill("SIGTERM");
      await until(ended, 5000);
    },
  };
  const up = await until(() => log.includes("devcloud: cloud API") || ended());
  if (!up || ended()) {
    await cloud.stop();
    throw new Error(`the dev cloud did not start: ${log}`);
  }
  return cloud;
}

export async function startSignedIn({ exe, person, args = [] }) {
  const { home, browserLog, env } = browserHome("tq-signed-in-", person.user_uuid);
  let cloud = null;
  let driver = null;
  let session = null;
  const stop = async () => {
    await session?.close();
    driver?.stop();
    await cloud?.stop();
    rmSync(home, { recursive: true, force: true });
  };

  try {
    cloud = await startOwnDevCloud({ env });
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
        browser = readFileSync(browserLog, "utf8");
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
