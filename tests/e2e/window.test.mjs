// The real program under a real display, driven through WebKitWebDriver: the page is
// served from the embedded assets, commands go from the page to the host and back,
// host events reach the page, the security policy holds, and the window hides on
// close and starts hidden with --background.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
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

// save_download with the raw-body convention of the page: bytes plus the name header.
const saveScript = `
  const [name, size, done] = arguments;
  fetch("ipc://localhost/save_download", {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream", "x-file-name": name },
    body: new Uint8Array(size).fill(65).buffer,
  }).then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`;

async function invoke(session, name, args = {}) {
  const answer = await session.executeAsync(invokeScript, [name, JSON.stringify(args)]);
  assert.equal(answer.status, 200, `${name}: ${answer.text}`);
  return JSON.parse(answer.text);
}

function geometry(window) {
  const values = {};
  for (const line of sh("xdotool", ["getwindowgeometry", "--shell", window]).split("\n")) {
    const [key, value] = line.split("=");
    if (value !== undefined) values[key] = Number(value);
  }
  return { x: values.X, y: values.Y, width: values.WIDTH, height: values.HEIGHT };
}

// Visible windows of the program other than the main window and the tray icon.
function otherWindows(pid) {
  const main = new Set(visibleWindows(pid));
  return sh("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", ""])
    .split("\n")
    .filter((w) => w && !main.has(w) && geometry(w).width > 64);
}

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
      // A JSON body one byte over its 64 MiB limit is refused, not run.
      const oversized = await session.executeAsync(`
        const done = arguments[0];
        fetch("ipc://localhost/wisp_user_agent", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: new Uint8Array(64 * 1024 * 1024 + 1).fill(32).buffer,
        }).then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`);
      assert.deepEqual(oversized, { status: 400, text: "the arguments are too large" });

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

      // A reload at a section's address (WebKit's context menu offers one) shows the page
      // anew, rather than keeping the old one with its host events cut off.
      await session.execute(`window.__before = true; history.pushState(null, "", "/settings/general");`);
      await session.execute("location.reload()");
      const reloaded = "return !window.__before && document.readyState === 'complete' && !!window.__TQ__";
      let loaded = false;
      for (const deadline = Date.now() + 30000; !loaded && Date.now() < deadline; ) {
        // Asked while the new page replaces the old, the script may fail: ask again.
        loaded = await session.execute(reloaded).catch(() => false);
        if (!loaded) await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(loaded, "the page loaded again at /settings/general");
      assert.equal(await session.execute("return location.href"), "app://localhost/settings/general");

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

  test("the page controls its window and saves through the real save dialog", async () => {
    const session = await driver.session(exe, ["--automation"]);
    const pid = programPid(driver);
    const downloads = join(home, "saved");
    mkdirSync(downloads);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      await session.setScriptTimeout(60000);
      assert.ok(await until(() => visibleWindows(pid).length === 1), "window visible");
      const window = visibleWindows(pid)[0];

      // Size in logical pixels, never below the window's minimum.
      await invoke(session, "window_set_size", { width: 1000, height: 700 });
      assert.ok(await until(() => geometry(window).width === 1000 && geometry(window).height === 700), "resized");
      await invoke(session, "window_set_size", { width: 500, height: 300 });
      assert.ok(await until(() => geometry(window).width === 960 && geometry(window).height === 600), "kept at minimum");
      assert.deepEqual((await invoke(session, "window_info")).inner.width, 960);

      // The page's colour scheme follows the theme it asks for.
      await invoke(session, "window_set_theme", { theme: "dark" });
      assert.equal(await invoke(session, "window_theme"), "dark");
      assert.ok(await session.waitFor("return matchMedia('(prefers-color-scheme: dark)').matches"), "page sees dark");
      await invoke(session, "window_set_theme", { theme: null });
      assert.ok(await session.waitFor("return !matchMedia('(prefers-color-scheme: dark)').matches"), "page back to light");

      // The pointer and the monitors, in physical pixels.
      sh("xdotool", ["mousemove", "123", "234"]);
      assert.deepEqual(await invoke(session, "window_cursor_position"), { x: 123, y: 234 });
      const [screenWidth, screenHeight] = sh("xdotool", ["getdisplaygeometry"]).split(" ").map(Number);
      assert.deepEqual((await invoke(session, "window_monitor_from_point", { x: 0, y: 0 })).size, {
        width: screenWidth,
        height: screenHeight,
      });
      assert.equal(await invoke(session, "window_monitor_from_point", { x: screenWidth + 10, y: 0 }), null);
      assert.equal(await invoke(session, "notification_permission_state"), "granted");

      // A page that draws its own title bar starts a move when the button goes down.
      await session.execute(`document.addEventListener("mousedown", () => fetch("ipc://localhost/window_start_dragging",
        { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }), { once: true })`);
      sh("xdotool", ["windowraise", window]);
      const before = geometry(window);
      sh("xdotool", ["mousemove", "--window", window, "300", "300", "mousedown", "1", "sleep", "1",
                     "mousemove_relative", "--sync", "40", "30", "sleep", "0.3", "mousemove_relative", "--sync", "40", "30",
                     "sleep", "0.3", "mouseup", "1"]);
      assert.ok(await until(() => geometry(window).x === before.x + 80 && geometry(window).y === before.y + 60),
        `window moved with the pointer: ${JSON.stringify(before)} -> ${JSON.stringify(geometry(window))}`);

      // A file one byte over the 64 MiB download limit is refused while it is read,
      // with the command's own sentence, and no dialog asks where to put it.
      const oversized = await session.executeAsync(saveScript, ["big.bin", 64 * 1024 * 1024 + 1]);
      assert.deepEqual(oversized, { status: 400, text: "the file is too large to save" });
      assert.equal(otherWindows(pid).length, 0);

      // The real save dialog: cancelled, it answers null and writes nothing.
      const cancelled = session.executeAsync(saveScript, ["report.csv", 16]);
      assert.ok(await until(() => otherWindows(pid).length === 1, 20000), "save dialog shown");
      sh("xdotool", ["windowfocus", "--sync", otherWindows(pid)[0], "key", "Escape"]);
      assert.deepEqual(await cancelled, { status: 200, text: "null" });

      // Given a place, it writes the bytes there and answers the path.
      const target = join(downloads, "chosen.csv");
      const saved = session.executeAsync(saveScript, ["report.csv", 1000]);
      assert.ok(await until(() => otherWindows(pid).length === 1, 20000), "save dialog shown again");
      sh("xdotool", ["windowfocus", "--sync", otherWindows(pid)[0], "key", "ctrl+a", "type", "--delay", "30", target]);
      sh("xdotool", ["key", "Return"]);
      assert.deepEqual(await saved, { status: 200, text: JSON.stringify(target) });
      assert.equal(readFileSync(target, "utf8"), "A".repeat(1000));
      assert.ok(existsSync(target));
    } finally {
      await session.close();
    }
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
