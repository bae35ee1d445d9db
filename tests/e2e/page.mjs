// Helpers for end-to-end tests that drive the web UI's screens in the real program.
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A fresh home folder with the per-user folders the program uses, and the environment naming them. */
export function tempHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const env = {
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
  };
  return { home, env };
}

const invokeScript = `
  const [name, body, done] = arguments;
  fetch("ipc://localhost/" + name, { method: "POST", headers: { "Content-Type": "application/json" }, body })
    .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`;

/** Runs a host command from the page; resolves with its result, rejects with its error. */
export async function invoke(session, name, args = {}) {
  const answer = await session.executeAsync(invokeScript, [name, JSON.stringify(args)]);
  if (answer.status !== 200) throw new Error(`${name}: ${answer.text}`);
  return JSON.parse(answer.text);
}

/** Loads the page again, so that it starts from what is stored. */
export async function reload(session) {
  await session.execute("location.reload()");
  await sleep(300);
  if (!(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__", 10000))) {
    throw new Error("the page did not load again");
  }
}

/** Opens a path of the web UI (for example "/settings/aitools") the way its own links do, after a reload. */
export async function openPath(session, path) {
  await reload(session);
  await session.execute(`history.pushState(null, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate"));`, [path]);
}

/** Clicks the element a selector names; fails when there is none or it is disabled. */
export async function click(session, selector) {
  const outcome = await session.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) return "missing";
     if (el.disabled) return "disabled";
     el.click();
     return "clicked";`,
    [selector],
  );
  if (outcome !== "clicked") throw new Error(`${selector}: ${outcome}`);
}

/** The text of the element a selector names, or null. */
export const text = (session, selector) =>
  session.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, [selector]);

/** Waits until the element a selector names contains the text; returns whether it did. */
export const waitForText = (session, selector, wanted, ms = 30000) =>
  session.waitFor(
    `return (document.querySelector(${JSON.stringify(selector)})?.textContent ?? "").includes(${JSON.stringify(wanted)})`,
    ms,
  );
