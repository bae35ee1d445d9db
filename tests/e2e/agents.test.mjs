// A coding agent run from the Coding screen of the real program: the real ACP test agent
// (tests/acp/agent.mjs) started as the "cursor" engine through a stand-in `cursor-agent`
// on PATH, its folder chosen in the real open-folder dialog, its reply, tool call and
// permission request in the transcript, the file it writes once allowed, the files it
// changed reviewed and undone, mode change,
// a prompt that waits its turn, cancel, stop, and a failing agent's explanation; then,
// after a restart, the same sessions among the earlier ones.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import { signInProgram, startDevCloud } from "./devcloud.mjs";
import { reload, tempHome } from "./page.mjs";

const exe = process.env.TQ_EXE;
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");
const repository = join(import.meta.dirname, "../..");
const agentScript = join(repository, "tests/acp/agent.mjs");

function sh(file, args) {
  try {
    return execFileSync(file, args, { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

async function until(check, ms = 10000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return check();
}

function programPid(driver) {
  const pids = sh("pgrep", ["-P", String(driver.child.pid)]).split("\n").filter(Boolean);
  assert.equal(pids.length, 1, "one program per driver");
  return Number(pids[0]);
}

const mainWindows = (pid) =>
  sh("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", "^Tessavel Quorvan$"]).split("\n").filter(Boolean);

// Visible windows of the program other than the main window (the dialog).
function dialogs(pid) {
  const main = new Set(mainWindows(pid));
  return sh("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", ""])
    .split("\n")
    .filter((w) => w && !main.has(w) && Number(/WIDTH=(\d+)/.exec(sh("xdotool", ["getwindowgeometry", "--shell", w]))?.[1] ?? 0) > 64);
}

// Page helpers, each one script; `q` is a CSS selector, `text` a button's text.
const js = {
  text: (q) => `return [...document.querySelectorAll(${JSON.stringify(q)})].map((e) => e.textContent).join("\\n")`,
  click: (text, q = "body") => `
    const button = [...document.querySelectorAll(${JSON.stringify(q)} + " button")]
      .find((b) => b.textContent.trim() === ${JSON.stringify(text)} && !b.disabled);
    if (!button) return false;
    button.click();
    return true;`,
  type: (q, value) => `
    const field = document.querySelector(${JSON.stringify(q)});
    if (!field) return false;
    field.value = ${JSON.stringify(value)};
    field.dispatchEvent(new Event(field.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
    return true;`,
  has: (q, text) => `return [...document.querySelectorAll(${JSON.stringify(q)})].some((e) => e.textContent.includes(${JSON.stringify(text)}))`,
};

// Through the frame's own link, once the frame shows: a path pushed while the page still
// settles its sign-in can be missed by the frame.
async function openCoding(session, must) {
  await must("return !!document.querySelector('nav.sidebar a[href=\"/coding\"]')", "the frame", 30000);
  await session.execute("document.querySelector('nav.sidebar a[href=\"/coding\"]').click()");
  await must("return !!document.querySelector('.coding')", "the Coding screen");
}

describe("coding agents in the window", () => {
  let home;
  let bin;
  let project;
  let driver;
  let cloud;

  before(async () => {
    const temp = tempHome("tq-agents-e2e-");
    home = temp.home;
    bin = join(home, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "cursor-agent"), `#!/bin/sh\nexec node "${agentScript}" "$@"\n`);
    chmodSync(join(bin, "cursor-agent"), 0o755);
    project = join(realpathSync(home), "project");
    mkdirSync(project);
    driver = await Driver.start({ ...process.env, ...temp.env, PATH: `${bin}:${process.env.PATH}` });
    // The frame needs a session the cloud accepts; the Coding screen itself never calls it.
    cloud = await startDevCloud(repository);
  });

  after(async () => {
    driver?.stop();
    await cloud?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("start in a chosen folder, prompt, allow a write, change mode, cancel, stream, stop", async (t) => {
    const session = await driver.session(exe, ["--automation"]);
    const pid = programPid(driver);
    // On a miss, the page's address and content say more than the assertion.
    const must = async (script, what, ms = 20000) => {
      if (await session.waitFor(script, ms)) return;
      const page = await session.execute("return location.href + '\\n' + document.body.innerHTML.slice(0, 4000)").catch(String);
      assert.fail(`${what}\n${page}`);
    };
    try {
      await must("return document.readyState === 'complete' && !!window.__TQ__", "page loaded");
      await session.setScriptTimeout(60000);

      await signInProgram(session, cloud, { user_uuid: "1c2d3e4f-0a1b-4c5d-8e6f-7a8b9c0d1e11" });
      await reload(session);
      await openCoding(session, must);
      await must(js.has(".engines li", "Ready to start"), "the engines are listed");
      assert.match(await session.execute(js.text(".engines li")), /Cursor Ready to start/);

      // New session: the folder comes from the real open-folder dialog.
      assert.ok(await session.execute(js.click("New session", ".coding-head")));
      await must("return !!document.querySelector('form.new-session')", "the new-session form");
      assert.ok(await session.execute(js.type("select[name=engine]", "cursor")));
      assert.ok(await session.execute(js.click("Choose folder…")));
      assert.ok(await until(() => dialogs(pid).length === 1, 20000), "folder dialog shown");
      // The dialog opens on its Recent view, where a typed path is a search: go to the
      // home folder first, then type the folder's path. A busy machine can swallow the
      // first keys while the dialog settles, so while the dialog stays open, try again
      // with more patience.
      for (let attempt = 1; attempt <= 3; attempt++) {
        const open = dialogs(pid);
        if (open.length === 0) break;
        sh("xdotool", ["windowfocus", "--sync", open[0], "key", "alt+Home"]);
        await new Promise((r) => setTimeout(r, 500 * attempt));
        sh("xdotool", ["key", "ctrl+l", "key", "ctrl+a", "type", "--delay", "30", project]);
        await new Promise((r) => setTimeout(r, 300 * attempt));
        sh("xdotool", ["key", "Return"]);
        if (await session.waitFor(js.has("code.folder", project), 10000)) break;
      }
      await must(js.has("code.folder", project), "the chosen folder is shown");

      const target = join(project, "notes", "hello.txt");
      assert.ok(await session.execute(js.type("textarea[name=first-prompt]", `ask-write ${target} made in the window`)));
      assert.ok(await session.execute(js.click("Start")));

      // The reply, the tool call and the permission request with one button per option.
      await must(js.has(".item.agent", "onetwothree"), "the agent's reply");
      await must(js.has(".item.tool", "Write hello.txt"), "the tool call");
      await must(js.has(".item.permission", "Write hello.txt"), "the permission request");
      assert.deepEqual(
        await session.execute("return [...document.querySelectorAll('.item.permission button')].map((b) => b.textContent)"),
        ["Allow", "Reject"],
      );
      assert.match(await session.execute(js.text(".session-list .badge")), /^1$/);
      assert.equal(existsSync(target), false, "nothing written before the person allows it");

      assert.ok(await session.execute(js.click("Allow", ".item.permission")));
      await must(js.has(".item.agent", "wrote"), "the agent reports the write");
      assert.equal(readFileSync(target, "utf8"), "made in the window");
      await must(js.has(".item.tool .tool-status", "completed"), "the tool call completed");
      assert.match(await session.execute(js.text(".item.tool")), /Edited .*hello\.txt/);
      assert.match(await session.execute(js.text(".item.permission")), /Answered: Allow/);
      await must(js.has(".session-head .status", "Ready"), "ready again");

      // What the agent wrote, reviewed and taken back: one file new (hello.txt), one
      // changed, one changed twice.
      const kept = join(project, "keep.txt");
      const twice = join(project, "twice.txt");
      writeFileSync(kept, "kept\n");
      writeFileSync(twice, "original\n");
      assert.ok(await session.execute(js.type("textarea[name=prompt]", `write ${kept} changed\nwrite ${twice} one\nwrite ${twice} two`)));
      assert.ok(await session.execute(js.click("Send", "form.prompt")));
      assert.ok(await until(() => existsSync(twice) && readFileSync(twice, "utf8") === "two", 20000), "the agent wrote twice.txt twice");
      await must(js.has(".session-head .status", "Ready"), "ready after the writes");
      await session.execute("const d = document.querySelector('.changed-files'); d.open = true; d.dispatchEvent(new Event('toggle'));");
      await must("return document.querySelectorAll('.changed-list > li').length === 3", "three changed files listed");
      const diffOf = (path) =>
        session.execute(`return [...document.querySelectorAll('.changed-list > li[data-path="${path}"] .diff > div')].map((d) => d.textContent)`);
      assert.deepEqual((await diffOf(twice)).slice(2), ["@@ -1 +1 @@", "-original", "+two", "\\ No newline at end of file"]);
      assert.deepEqual((await diffOf(target)).slice(2), ["@@ -0,0 +1 @@", "+made in the window", "\\ No newline at end of file"]);
      assert.ok(await session.execute(js.click("Undo this file", `.changed-list > li[data-path="${twice}"]`)));
      await must(js.has(".undo-outcome", "Undone: 1 file"), "one file undone");
      assert.equal(readFileSync(twice, "utf8"), "original\n");
      // The person changed keep.txt after the agent: undoing all leaves it and says why.
      writeFileSync(kept, "mine\n");
      assert.ok(await session.execute(js.click("Undo all changes of this session", ".changed-files")));
      await must(js.has(".undo-outcome", "changed since the agent wrote it"), "the refusal");
      assert.equal(existsSync(target), false, "the new file is gone");
      assert.equal(readFileSync(kept, "utf8"), "mine\n");
      assert.ok(await session.execute(js.has(".undo-outcome .diff-added", "+kept")));

      // Mode picker.
      assert.deepEqual(await session.execute("return [...document.querySelectorAll('select[name=mode] option')].map((o) => o.textContent)"), ["Ask", "Code"]);
      assert.ok(await session.execute(js.type("select[name=mode]", "code")));
      await must("return document.querySelector('select[name=mode]').value === 'code'", "mode changed");

      // A turn that waits is ended by Cancel; a prompt written meanwhile waits in view and
      // stays unsent after the Cancel until the person says otherwise (here: removes it).
      assert.ok(await session.execute(js.type("textarea[name=prompt]", "wait")));
      assert.ok(await session.execute(js.click("Send", "form.prompt")));
      await must(js.has(".session-head .status", "Working…"), "working");
      assert.ok(await session.execute(js.type("textarea[name=prompt]", "after the wait")));
      assert.ok(await session.execute(js.click("Queue", "form.prompt")));
      await must(js.has(".queue .queued-text", "after the wait"), "the prompt waits in view");
      assert.ok(await session.execute(js.click("Cancel", "form.prompt")));
      await must(js.has(".item.notice", "Stopped."), "the cancelled turn's notice");
      await must(js.has(".session-head .status", "Ready"), "ready after cancel");
      await must(js.has(".queue", "Waiting: the turn was cancelled."), "the queue holds after a cancel");
      assert.ok(await session.execute(js.click("Remove", ".queue")));
      await must("return !document.querySelector('.queue')", "the waiting prompt removed");

      // 10,000 streamed chunks: the time from the first on screen to the last on screen.
      // Sent and watched from one script: the driver runs one command at a time.
      assert.ok(await session.execute(js.type("textarea[name=prompt]", "stream 10000")));
      await session.setScriptTimeout(240000);
      const { ms, sent, relayed, firstShown, behind } = await session.executeAsync(`
        const done = arguments[0];
        const send = [...document.querySelectorAll("form.prompt button")].find((b) => b.textContent === "Send");
        if (!send || send.disabled) return done({ sent: false });
        // When the host's events arrive, to tell the relay's pace from the screen's.
        let arrivedFirst = 0;
        let arrivedLast = 0;
        const dispatch = window.__TQ__.dispatch;
        window.__TQ__.dispatch = (name, payload) => {
          if (name === "acp://message") {
            const text = payload.message?.params?.update?.content?.text ?? "";
            if (text.startsWith("chunk 00001")) arrivedFirst = performance.now();
            if (text === "streamed 10000") arrivedLast = performance.now();
          }
          dispatch(name, payload);
        };
        send.click();
        let first = 0;
        const look = () => {
          // Replies are windowed block by block: only rows near the bottom are in the page.
          const rows = [...document.querySelectorAll(".transcript .item.agent")];
          const end = rows.length ? rows[rows.length - 1].textContent : "";
          // The first frame that shows any streamed chunk: under load, the rows of the very
          // first ones may have scrolled out before a frame is drawn.
          if (!first && rows.some((r) => /chunk \\d{5}/.test(r.textContent))) first = performance.now();
          if (first && end.includes("streamed 10000")) {
            window.__TQ__.dispatch = dispatch;
            const now = performance.now();
            return done({
              sent: true,
              ms: now - arrivedFirst,
              relayed: arrivedLast - arrivedFirst,
              firstShown: first - arrivedFirst,
              behind: now - arrivedLast,
            });
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);`);
      assert.ok(sent, "the prompt was sent");
      t.diagnostic(
        `10000 chunks: ${Math.round(ms)} ms from the first reaching the page to the last on screen; ` +
          `the host delivered them in ${Math.round(relayed)} ms; the screen showed streamed text ` +
          `${Math.round(firstShown)} ms after the first arrived and the last ${Math.round(behind)} ms after it arrived`,
      );
      assert.match(await session.execute(js.text(".transcript .vrow:last-child .item.agent")), /chunk 10000 .* ENDstreamed 10000/s);
      await must(js.has(".session-head .status", "Ready"), "ready after streaming", 60000);

      // The prompt box still answers while the long transcript is on screen.
      assert.ok(await session.execute(js.type("textarea[name=prompt]", "still typing")));
      assert.equal(await session.execute("return document.querySelector('textarea[name=prompt]').value"), "still typing");

      // Stop ends the agent; the session stays, marked ended.
      assert.ok(await session.execute(js.click("Stop", ".session-head")));
      await must(js.has(".session-head .status", "Ended"), "ended");
      await must(js.has(".session-list .status", "Ended"), "ended in the list");
      assert.equal(await session.execute("return document.querySelector('form.prompt button[type=submit]').disabled"), true);

      // An agent that is not signed in explains itself, with its exit code and output.
      writeFileSync(join(bin, "cursor-agent"), "#!/bin/sh\necho 'Error: you are not logged in. Run cursor-agent login.' >&2\nexit 3\n");
      assert.ok(await session.execute(js.click("New session", ".coding-head")));
      await must(js.has("code.folder", project), "the last folder is offered again");
      assert.ok(await session.execute(js.click("Start")));
      await must(js.has(".failure", "Cursor isn’t signed in on this computer."), "the failure's sentence");
      assert.match(await session.execute(js.text(".failure")), /Exit code 3.*not logged in/s);
      assert.match(await session.execute(js.text(".session-list li:first-child .status")), /Failed/);
    } finally {
      await session.close();
    }
  });

  test("after a restart the sessions are among the earlier ones: searched, read, started again in their folder", async () => {
    const session = await driver.session(exe, ["--automation"]);
    const must = async (script, what, ms = 20000) => {
      if (await session.waitFor(script, ms)) return;
      const page = await session.execute("return location.href + '\\n' + document.body.innerHTML.slice(0, 4000)").catch(String);
      assert.fail(`${what}\n${page}`);
    };
    try {
      await must("return document.readyState === 'complete' && !!window.__TQ__", "page loaded");
      // Still signed in: the keyring kept the session.
      await openCoding(session, must);
      await must("return document.querySelectorAll('.past .session-list li').length === 2", "two earlier sessions");
      assert.match(await session.execute(js.text(".past .session-list .status")), /^Failed\nEnded$/);
      assert.equal(await session.execute("return document.querySelectorAll('.coding-side > .session-list li').length"), 0);

      assert.ok(await session.execute(js.type("input[name=history-search]", "hello.txt")));
      await must("return document.querySelectorAll('.past .session-list li').length === 1", "the search finds one");
      assert.ok(await session.execute("document.querySelector('.past .session-list button').click(); return true"));
      // The kept transcript opens at its end, as a live one follows it; its top holds the first reply.
      await must(js.has(".past-session .item.agent p", "lorem ipsum"), "the end of the kept transcript");
      await session.execute("document.querySelector('.past-session .transcript').scrollTop = 0");
      await must(js.has(".past-session .item.agent", "onetwothree"), "the start of the kept transcript");
      assert.equal(await session.execute("return !!document.querySelector('.past-session textarea')"), false);

      assert.ok(await session.execute(js.click("New session here", ".past-session")));
      await must(js.has("code.folder", project), "the same folder");
      assert.equal(await session.execute("return document.querySelector('textarea[name=first-prompt]').value"), "stream 10000");
    } finally {
      await session.close();
    }
  });
});
