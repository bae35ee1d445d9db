// The real program under a real display, driven through WebKitWebDriver: the page is
// served from the embedded assets, commands go from the page to the host and back,
// host events reach the page, the security policy holds, and the window hides on
// close and starts hidden with --background.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";

const exe = process.env.TQ_EXE;
const x11Close = process.env.TQ_X11_CLOSE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");

const invokeScript = `
  const [name, body, done] = arguments;
  fetch("ipc://localhost/" + name, { method: "POST", headers: { "Content-Type": "application/json" }, body })
    .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`;

function sh(file, args) {
  try {
    return execFileSync(file, args, { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

// The program the driver started for this session (its only child).
function programPid(driver) {
  const pids = sh("pgrep", ["-P", String(driver.child.pid)]).split("\n").filter(Boolean);
  assert.equal(pids.length, 1, "one program per driver");
  return Number(pids[0]);
}

const visibleWindows = (pid) =>
  sh("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", "^Tessavel Quorvan$"]).split("\n").filter(Boolean);

async function until(check, ms = 10000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return check();
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

describe("desktop window", () => {
  let home;
  let driver;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "tq-e2e-"));
    const runtime = join(home, "run");
    mkdirSync(runtime, { mode: 0o700 });
    driver = await Driver.start({
      ...process.env,
      HOME: home,
      XDG_RUNTIME_DIR: runtime,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local/share"),
    });
  });

  after(() => {
    driver?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("the page talks to the host and hears its events; closing hides the window", async () => {
    const session = await driver.session(exe, ["--automation"]);
    const pid = programPid(driver);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.equal(await session.execute("return location.href"), "app://localhost/index.html");
      assert.equal(await session.execute("return document.title"), "Tessavel Quorvan");

      const ok = await session.executeAsync(invokeScript, ["wisp_user_agent", "{}"]);
      assert.deepEqual(ok, { status: 200, text: '"TessavelQuorvan/0.1.61 (desktop)"' });
      const unknown = await session.executeAsync(invokeScript, ["no_such_command", "{}"]);
      assert.deepEqual(unknown, { status: 400, text: "Command no_such_command not found" });
      const malformed = await session.executeAsync(invokeScript, ["wisp_user_agent", "{"]);
      assert.equal(malformed.status, 400);
      assert.match(malformed.text, /^invalid JSON arguments: /);

      // The policy travels with the page: an inline script never runs.
      const inline = await session.executeAsync(`
        const done = arguments[0];
        document.addEventListener("securitypolicyviolation", (e) => done({ ran: !!window.__inlineRan, directive: e.violatedDirective }));
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true";
        document.body.appendChild(script);
        setTimeout(() => done({ ran: !!window.__inlineRan, directive: null }), 3000);`);
      assert.equal(inline.ran, false);
      assert.match(String(inline.directive), /^script-src/);

      // The window only ever shows the embedded web UI.
      await session.execute("location.href = 'http://127.0.0.1:9/elsewhere'");
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await session.execute("return location.href"), "app://localhost/index.html");

      // The host's heartbeat reaches the page's dispatcher within one period.
      await session.setScriptTimeout(30000);
      const tick = await session.executeAsync(`
        const done = arguments[0];
        const dispatch = window.__TQ__.dispatch;
        window.__TQ__.dispatch = (name, payload) => {
          dispatch(name, payload);
          if (name === "quorvan://tick") done({ name, payload });
        };`);
      assert.deepEqual(tick, { name: "quorvan://tick", payload: null });

      // A window manager's close request hides the window; the program keeps running.
      assert.ok(await until(() => visibleWindows(pid).length === 1), "window visible");
      execFileSync(x11Close, [visibleWindows(pid)[0]]);
      assert.ok(await until(() => visibleWindows(pid).length === 0), "window hidden after close");
      assert.ok(alive(pid));
      assert.equal(await session.execute("return 6 * 7"), 42);

      // show_window brings it back.
      assert.equal((await session.executeAsync(invokeScript, ["show_window", "{}"])).status, 200);
      assert.ok(await until(() => visibleWindows(pid).length === 1), "window shown again");
    } finally {
      await session.close();
    }
    assert.ok(await until(() => !alive(pid)), "program ends with its automation session");
  });

  test("--background starts with the window hidden", async () => {
    const session = await driver.session(exe, ["--automation", "--background"]);
    const pid = programPid(driver);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      assert.deepEqual(visibleWindows(pid), []);
      assert.equal((await session.executeAsync(invokeScript, ["show_window", "{}"])).status, 200);
      assert.ok(await until(() => visibleWindows(pid).length === 1), "shown on request");
    } finally {
      await session.close();
    }
  });
});
