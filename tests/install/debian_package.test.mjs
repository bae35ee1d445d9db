// The Debian package of the test build: built, checked with lintian, desktop-file-validate
// and appstreamcli, installed with dpkg, used as a person would (the relay from PATH, the
// deep-link scheme's handler, the window from the installed files), and purged without a
// trace. Installing needs root, as CI has it; without it the test says so and skips.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { sleep, tempHome } from "../e2e/page.mjs";

const build = process.env.TQ_BUILD;
const repository = join(import.meta.dirname, "../..");
const version = readFileSync(join(build, "version"), "utf8").trim();

const alreadyInstalled = spawnSync("dpkg-query", ["-W", "-f=${Status}", "tessavel-quorvan"], { encoding: "utf8" }).stdout.includes(" installed");
const skip =
  process.getuid() !== 0
    ? "installing a package needs root (CI runs as root)"
    : alreadyInstalled
      ? "a tessavel-quorvan package is installed on this machine already, and the test would replace it"
      : false;

describe("Debian package", { skip }, () => {
  const work = mkdtempSync(join(tmpdir(), "tq-deb-"));
  const { home, env: homeEnv } = tempHome("tq-deb-home-");
  const env = { ...process.env, ...homeEnv, PATH: "/usr/bin:/bin" };
  let deb;
  let files = [];

  after(() => {
    if (spawnSync("dpkg-query", ["-W", "-f=${Status}", "tessavel-quorvan"], { encoding: "utf8" }).stdout.includes(" installed")) {
      spawnSync("dpkg", ["--purge", "tessavel-quorvan"], { stdio: "ignore" });
    }
    rmSync(work, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  });

  test("is built clean: lintian, the desktop entry and the metainfo pass their checks", () => {
    deb = execFileSync(join(repository, "scripts/package-deb"), [build, work], { encoding: "utf8" }).trim();
    assert.match(deb, new RegExp(`tessavel-quorvan_${version.replaceAll(".", "\\.")}_[a-z0-9]+\\.deb$`));
    const lintian = spawnSync("lintian", ["--fail-on", "error", "--tag-display-limit", "0", deb], { encoding: "utf8" });
    assert.equal(lintian.status, 0, lintian.stdout + lintian.stderr);

    const unpacked = join(work, "unpacked");
    execFileSync("dpkg-deb", ["-x", deb, unpacked]);
    execFileSync("desktop-file-validate", [join(unpacked, "usr/share/applications/dev.tessavel.quorvan.desktop")]);
    execFileSync("appstreamcli", ["validate", "--no-net", "--pedantic", join(unpacked, "usr/share/metainfo/dev.tessavel.quorvan.metainfo.xml")], {
      stdio: "pipe",
    });
    files = execFileSync("sh", ["-c", `dpkg-deb -c "$0" | awk '{print $6}'`, deb], { encoding: "utf8" })
      .split("\n")
      .filter((path) => path && !path.endsWith("/"))
      .map((path) => path.replace(/^\./, ""));
    assert.ok(files.includes("/usr/lib/tessavel-quorvan/tessavel-quorvan"), files.join("\n"));
    assert.ok(files.includes("/usr/bin/tessavel-quorvan"), files.join("\n"));
  });

  test("installs, answers from PATH, handles its links and opens its window", async () => {
    assert.ok(deb, "the package was built");
    execFileSync("dpkg", ["-i", deb], { stdio: "pipe" });

    // The relay from PATH answers an MCP initialize.
    const relay = spawnSync("tessavel-quorvan", ["mcp"], {
      env,
      input:
        JSON.stringify({
          jsonrpc: "2.0",
          id: 1,
          method: "initialize",
          params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "deb-test", version: "1" } },
        }) + "\n",
      encoding: "utf8",
      timeout: 20000,
    });
    const answer = JSON.parse(relay.stdout.split("\n")[0]);
    assert.equal(answer.id, 1, relay.stdout + relay.stderr);
    assert.equal(answer.result.serverInfo.version, version);

    assert.equal(execFileSync("xdg-mime", ["query", "default", "x-scheme-handler/tessavel-quorvan"], { env, encoding: "utf8" }).trim(), "dev.tessavel.quorvan.desktop");

    // The window, from the installed files.
    const program = spawn("tessavel-quorvan", [], { env, stdio: "ignore" });
    const windows = () =>
      spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(program.pid), "--name", "^Tessavel Quorvan$"], {
        encoding: "utf8",
      }).stdout.trim();
    try {
      for (let i = 0; i < 300 && !windows(); i++) await sleep(100);
      assert.ok(windows(), "the window showed");
      const maps = readFileSync(`/proc/${program.pid}/maps`, "utf8");
      assert.ok(maps.includes("/usr/lib/tessavel-quorvan/libtessavel-quorvan-app.so"), "window mode came from the installed library");
      // The package's menu entry handles the scheme: the start writes no entry of its own in front of it.
      assert.ok(!existsSync(join(home, ".local/share/applications/dev.tessavel.quorvan.desktop")));
    } finally {
      program.kill("SIGTERM");
      for (let i = 0; i < 100 && program.exitCode === null && program.signalCode === null; i++) await sleep(100);
      if (program.exitCode === null && program.signalCode === null) program.kill("SIGKILL");
    }

    execFileSync("dpkg", ["--purge", "tessavel-quorvan"], { stdio: "pipe" });
    const left = files.filter((path) => existsSync(path));
    assert.deepEqual(left, [], "dpkg --purge leaves none of the package's files");
    assert.ok(!existsSync("/usr/lib/tessavel-quorvan"));
  });
});
