// Settings → AI tools in the real program, on a temporary home holding a Claude Code
// configuration: the preview shows the diff, confirming writes the entry and a backup,
// the row then reads connected, disconnecting restores the original bytes, and the
// connected file comes back from the earlier versions.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import { startDevCloud, signInProgram } from "./devcloud.mjs";
import { click, openPath, tempHome, text, waitForText } from "./page.mjs";

const exe = process.env.TQ_EXE;
const repository = join(import.meta.dirname, "../..");
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");

// Tab-indented, with a server of the person's own and members after it: every byte of
// this must survive connecting and disconnecting.
const original = '{\n\t"numStartups": 12,\n\t"mcpServers": {\n\t\t"notes": {\n\t\t\t"command": "notes-mcp",\n\t\t\t"args": []\n\t\t}\n\t},\n\t"theme": "dark"\n}\n';

describe("AI tools page", () => {
  let home;
  let driver;
  let config;
  let cloud;

  before(async () => {
    const temp = tempHome("tq-aitools-e2e-");
    home = temp.home;
    config = join(home, ".claude.json");
    writeFileSync(config, original);
    // No `claude` on the path, so the file is edited directly and stays a pure text edit.
    driver = await Driver.start({ ...process.env, ...temp.env, PATH: "/usr/bin:/bin" });
    // The frame needs a session the cloud accepts; this page itself never calls the cloud.
    cloud = await startDevCloud(repository);
  });

  after(async () => {
    driver?.stop();
    await cloud?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("connect after the diff, then disconnect back to the original bytes", async () => {
    const session = await driver.session(exe, ["--automation"]);
    try {
      assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
      await signInProgram(session, cloud, { user_uuid: "1c2d3e4f-0a1b-4c5d-8e6f-7a8b9c0d1e11" });
      await openPath(session, "/settings/aitools");

      const row = '[data-tool="claude-code"]';
      assert.ok(await waitForText(session, row, "Installed · not connected"), await text(session, "main"));
      await click(session, `${row} [data-action="connect"]`);

      assert.ok(await waitForText(session, "[role=dialog]", "Connect Claude Code"));
      const dialog = await text(session, "[role=dialog]");
      assert.match(dialog, /Adds one entry, tessavel, to .*\.claude\.json, so Claude Code starts Tessavel through this app\./);
      assert.ok(dialog.includes(`The current file is kept as ${config}.bak.`), dialog);
      const diff = await session.execute(
        `return [...document.querySelectorAll(".diff > div")].map((d) => [d.className, d.textContent])`,
      );
      assert.deepEqual(diff.slice(0, 2), [
        ["diff-header", `--- ${config}`],
        ["diff-header", `+++ ${config}`],
      ]);
      assert.ok(diff.some(([kind, line]) => kind === "diff-added" && line.includes(`"command": "${exe}"`)), JSON.stringify(diff));
      assert.ok(diff.some(([kind, line]) => kind === "diff-hunk" && line.startsWith("@@ -")));
      assert.equal(readFileSync(config, "utf8"), original, "previewing changes nothing");

      await click(session, "[role=dialog] button.primary");
      assert.ok(await waitForText(session, ".toasts", "Claude Code is connected. Restart it (or reload its MCP servers) to see Tessavel."));
      assert.equal(await session.execute("return document.querySelector('[role=dialog]')"), null);
      assert.ok(await waitForText(session, row, "Connected to this app"));

      const written = readFileSync(config, "utf8");
      const entry = JSON.parse(written).mcpServers.tessavel;
      assert.deepEqual(entry, { type: "stdio", command: exe, args: ["mcp"], env: {} });
      assert.ok(written.startsWith('{\n\t"numStartups": 12,\n\t"mcpServers": {\n\t\t"notes": {\n\t\t\t"command": "notes-mcp",\n\t\t\t"args": []\n\t\t},\n\t\t"tessavel": {'));
      assert.ok(written.endsWith('\n\t},\n\t"theme": "dark"\n}\n'));
      assert.equal(readFileSync(config + ".bak", "utf8"), original);

      await click(session, `${row} [data-action="disconnect"]`);
      assert.ok(await waitForText(session, "[role=dialog]", "Disconnect Claude Code"));
      await click(session, "[role=dialog] button.primary");
      assert.ok(await waitForText(session, ".toasts", "Claude Code no longer starts Tessavel."));
      assert.ok(await waitForText(session, row, "Installed · not connected"));
      assert.equal(readFileSync(config, "utf8"), original);
      assert.ok(existsSync(config + ".bak"));

      // The connected file is kept as the newest earlier version and comes back byte for byte.
      await click(session, `${row} [data-action="history"]`);
      assert.ok(await waitForText(session, "[role=dialog]", "Earlier versions of Claude Code’s configuration"));
      const newest = "[role=dialog] [data-version]:first-child";
      assert.ok(await waitForText(session, newest, "Before disconnecting"), await text(session, "[role=dialog]"));
      await click(session, `${newest} summary`);
      await click(session, `${newest} details button`);
      assert.ok(await waitForText(session, ".toasts", `${config} is back as it was before`));
      assert.equal(readFileSync(config, "utf8"), written);
      assert.ok(await waitForText(session, row, "Connected to this app"));
    } finally {
      await session.close();
    }
  });
});
