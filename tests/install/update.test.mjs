// A person's install, kept current through the window. Version N (the test build) is
// installed per user into a temporary home by the release's own installer; a release
// server on the test deployment's updater port offers N+1 (the same build, reporting the
// next version), made by scripts/release with the test key. The window refuses a release
// signed by another key and one whose archive is not the announced version, leaving the
// installed files byte-identical; then it takes the real one, restarts into it, and
// shows N+1.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { startDevCloud, signInProgram } from "../e2e/devcloud.mjs";
import { invoke, openPath, sleep, tempHome, text, waitForText } from "../e2e/page.mjs";

const build = process.env.TQ_BUILD;
const repository = join(import.meta.dirname, "../..");
if (!process.env.DISPLAY) throw new Error("needs a display: run under scripts/desktop-session");

const testKey = join(repository, "tests/install/release-key/test.key");
const deployment = join(repository, "config/deployment.test.json");
const updaterPort = new URL(JSON.parse(readFileSync(deployment, "utf8")).updater_endpoint).port;
const current = readFileSync(join(build, "version"), "utf8").trim();
const next = readFileSync(join(build, "next/version"), "utf8").trim();
const person = { user_uuid: "1c2d3e4f-0a1b-4c5d-8e6f-7a8b9c0d1e11" };

const sentences = {
  badSignature: "The update was refused because its signature is not from the makers of Tessavel Quorvan. Nothing was changed.",
  wrongVersion: "The update was refused because the download does not hold the version that was offered. Nothing was changed.",
};

function release(version, from, out) {
  execFileSync(join(repository, "scripts/release"), [
    version, "--from", from, "--out", out, "--key", testKey, "--deployment", deployment,
    "--url-base", `http://127.0.0.1:${updaterPort}/releases`, "--notes", join(out, "..", "notes.txt"),
  ], { stdio: ["ignore", "ignore", "inherit"] });
}

/** Every file of a folder with its bytes. */
function snapshot(folder) {
  return Object.fromEntries(readdirSync(folder).map((name) => [name, readFileSync(join(folder, name)).toString("base64")]));
}

describe("per-user install and update", () => {
  let work;
  let home;
  let env;
  let server;
  let cloud;
  let driver;
  const programs = [];
  const www = () => join(work, "www/releases");
  const programFolder = () => join(home, ".local/lib/tessavel-quorvan");

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "tq-update-e2e-"));
    ({ home, env } = tempHome("tq-update-home-"));
    env = { ...process.env, ...env };
    writeFileSync(join(work, "notes.txt"), "Faster start.\nA <b>clearer</b> menu.");
    release(current, build, join(work, "n"));
    release(next, join(build, "next"), join(work, "n1"));
    mkdirSync(www(), { recursive: true });
    server = spawn(process.execPath, [join(repository, "tests/updater/release_server.mjs"), join(work, "www"), updaterPort], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    let said = "";
    server.stdout.on("data", (chunk) => (said += chunk));
    for (let i = 0; i < 100 && !said.includes("port "); i++) await sleep(100);
    assert.ok(said.includes("port "), "the release server did not start (is the updater port taken?)");
    cloud = await startDevCloud(repository);
  });

  after(async () => {
    // The program outlives its driver once it has restarted itself.
    for (const pid of programs) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    driver?.stop();
    server?.kill();
    await cloud?.stop();
    for (const folder of [work, home]) if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test("the installer puts version N in place, with its menu entry and icons", () => {
    // An archive signed by another key is refused before anything is written.
    const other = join(work, "other");
    mkdirSync(other);
    execFileSync("minisign", ["-G", "-W", "-p", join(other, "key.pub"), "-s", join(other, "key.sec")], { stdio: "ignore" });
    const archive = `tessavel-quorvan-${current}-linux-${process.arch === "x64" ? "x86_64" : process.arch}.tar.gz`;
    copyFileSync(join(work, "n", archive), join(other, archive));
    execFileSync("minisign", ["-S", "-s", join(other, "key.sec"), "-m", join(other, archive)], { stdio: "ignore" });
    assert.throws(
      () => execFileSync("sh", [join(work, "n/install-tessavel-quorvan.sh"), join(other, archive)], { env, stdio: "pipe" }),
      (error) => String(error.stderr).includes("is not from the makers of Tessavel Quorvan"),
    );
    assert.ok(!existsSync(join(home, ".local")), "nothing was written");

    const said = execFileSync("sh", [join(work, "n/install-tessavel-quorvan.sh")], { env, encoding: "utf8" });
    assert.match(said, new RegExp(`Tessavel Quorvan ${current.replaceAll(".", "\\.")} is installed`));
    assert.deepEqual(Object.keys(snapshot(programFolder())).sort(), ["libtessavel-quorvan-app.so", "tessavel-quorvan"]);
    assert.equal(readlinkSync(join(home, ".local/bin/tessavel-quorvan")), join(programFolder(), "tessavel-quorvan"));
    const entry = join(home, ".local/share/applications/dev.tessavel.quorvan.desktop");
    assert.match(readFileSync(entry, "utf8"), new RegExp(`^Exec="${home}/\\.local/bin/tessavel-quorvan" %u$`, "m"));
    execFileSync("desktop-file-validate", [entry]);
    for (const icon of ["48x48/apps/dev.tessavel.quorvan.png", "256x256/apps/dev.tessavel.quorvan.png", "scalable/apps/dev.tessavel.quorvan.svg"]) {
      assert.ok(existsSync(join(home, ".local/share/icons/hicolor", icon)), icon);
    }
    assert.ok(existsSync(join(home, ".local/share/metainfo/dev.tessavel.quorvan.metainfo.xml")));
  });

  test("the window refuses bad releases, then installs N+1, restarts and shows it", async () => {
    const publish = (manifest) => {
      cpSync(join(work, "n1"), www(), { recursive: true });
      writeFileSync(join(www(), "latest.json"), JSON.stringify(manifest));
    };
    const good = JSON.parse(readFileSync(join(work, "n1/latest.json"), "utf8"));
    const platform = Object.keys(good.platforms)[0];
    const archive = join(work, "n1", good.platforms[platform].url.split("/").pop());
    const other = join(work, "other");
    execFileSync("minisign", ["-S", "-s", join(other, "key.sec"), "-m", archive, "-x", join(other, "n1.minisig")], { stdio: "ignore" });
    const otherSignature = readFileSync(join(other, "n1.minisig")).toString("base64");

    driver = await Driver.start(env);
    let session = await driver.session(join(home, ".local/bin/tessavel-quorvan"), ["--automation"]);
    assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
    await signInProgram(session, cloud, person);
    await openPath(session, "/settings/updates");
    assert.ok(await waitForText(session, ".updates", `Version ${current}`), await text(session, "main"));

    // The panel's button of that label, once it shows and is enabled (a check the window
    // starts by itself may be under way).
    const button = async (label) => {
      for (let i = 0; i < 100; i++) {
        const clicked = await session.execute(
          `const b = [...document.querySelectorAll(".updates button")].find((b) => b.textContent === arguments[0] && !b.disabled);
           // After the script has answered: "Restart now" ends the page it runs in.
           if (b) setTimeout(() => b.click(), 200);
           return !!b;`,
          [label],
        );
        if (clicked) return true;
        await sleep(100);
      }
      return false;
    };
    const installed = snapshot(programFolder());
    const refusals = [
      [{ ...good, platforms: { [platform]: { ...good.platforms[platform], signature: otherSignature } } }, next, sentences.badSignature],
      [{ ...good, version: "99.0.0" }, "99.0.0", sentences.wrongVersion],
    ];
    for (const [manifest, offered, sentence] of refusals) {
      publish(manifest);
      assert.ok(await button("Check for updates"));
      assert.ok(await waitForText(session, ".updates", `Version ${offered} is available.`), await text(session, ".updates"));
      assert.ok(await button("Install update"));
      assert.ok(await waitForText(session, ".updates [role=alert]", sentence), await text(session, ".updates"));
      assert.deepEqual(snapshot(programFolder()), installed, "the installed program is untouched");
      assert.equal((await invoke(session, "updater_status")).current_version, current);
    }

    publish(good);
    assert.ok(await button("Check for updates"));
    assert.ok(await waitForText(session, ".updates", `Version ${next} is available.`));
    assert.equal(await text(session, ".updates .update-notes"), "Faster start.\nA <b>clearer</b> menu.");
    assert.ok(await button("Install update"));
    assert.ok(await waitForText(session, ".updates", `Version ${next} is installed.`, 60000), await text(session, ".updates"));
    const unpacked = join(work, "unpacked");
    mkdirSync(unpacked);
    execFileSync("tar", ["-xzf", archive, "-C", unpacked]);
    rmSync(join(unpacked, "version"));
    assert.deepEqual(snapshot(programFolder()), snapshot(unpacked));

    // The restart runs the new file in the same process; the driver's session ends with
    // the old program, so a new one looks at the window.
    const pid = execFileSync("pgrep", ["-P", String(driver.child.pid)], { encoding: "utf8" }).trim();
    programs.push(Number(pid));
    assert.ok(await button("Restart now"));
    const runsNewFile = () => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === join(programFolder(), "tessavel-quorvan");
      } catch {
        return false;
      }
    };
    for (let i = 0; i < 100 && !runsNewFile(); i++) await sleep(100);
    assert.ok(runsNewFile(), "the program restarted from the installed file");
    process.kill(Number(pid), "SIGTERM");
    for (let i = 0; i < 100 && existsSync(`/proc/${pid}`); i++) await sleep(100);
    driver.stop();

    driver = await Driver.start(env);
    session = await driver.session(join(home, ".local/bin/tessavel-quorvan"), ["--automation"]);
    programs.push(Number(execFileSync("pgrep", ["-P", String(driver.child.pid)], { encoding: "utf8" }).trim()));
    assert.ok(await session.waitFor("return document.readyState === 'complete' && !!window.__TQ__"));
    await signInProgram(session, cloud, person);
    await openPath(session, "/settings/updates");
    assert.ok(await waitForText(session, ".updates", `Version ${next}`), await text(session, "main"));
    await session.close();
  });
});
