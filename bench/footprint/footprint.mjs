#!/usr/bin/env node
// The window's footprint beside a bare WebKitGTK window, measured side by side in one run:
// idle PSS per process and in total 12 s after exec, exec to the page's load event, and
// the CPU time the program uses over a minute with its window hidden.
//
// usage: scripts/desktop-session node bench/footprint/footprint.mjs [build folder] [rounds] [seconds hidden]
//   The build folder is a test build (config/deployment.test.json, -DTQ_AUTOMATION=ON,
//   -DTQ_BUILD_BENCH=ON); the default is build-test. Rounds default to 5; the hidden
//   minute is left out with a last argument of 0 (seconds hidden). With
//   TQ_FOOTPRINT_MAPPINGS=<count> set, the report also names the mappings (libraries,
//   heaps, anonymous memory) that differ most between the two, per process.
//
// The program is measured signed in and showing the Overview: one automated run signs a
// seeded person in through the dev cloud's browser flow, and every measured run after it
// is a plain start (no automation) that finds the session in the secret store. The bare
// window shows a snapshot of that Overview: the same markup and style sheet, without the
// scripts. Rounds alternate the two programs, so that load on the machine falls on both.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { browserHome } from "../../tests/e2e/signed_in_program.mjs";
import { Driver } from "../../tests/e2e/webdriver.mjs";
import { median, pssKiB, stopTree, tree } from "./processes.mjs";

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const build = resolve(process.argv[2] ?? join(sourceDir, "build-test"));
const rounds = Number(process.argv[3] ?? 5);
const idleMs = 12_000;
const settleMs = 2_000;
// How long a measurement waits for other WebKit processes on the machine to end.
const quietWaitMs = 30_000;
const mappingsShown = Number(process.env.TQ_FOOTPRINT_MAPPINGS ?? 0);
const hiddenMs = Number(process.argv[4] ?? 60) * 1000;
const exe = join(build, "tessavel-quorvan");
const bare = join(build, "bench/bench_bare_window");
for (const program of [exe, bare]) {
  if (!existsSync(program)) throw new Error(`${program} is missing: build with -DTQ_BUILD_BENCH=ON`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const clockTicks = 100;
const seed = JSON.parse(readFileSync(join(sourceDir, "devcloud/seed.json"), "utf8"));
const person = seed.people[0];

async function until(check, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value || Date.now() > deadline) return value;
    await sleep(50);
  }
}

// A home of the run's own, with the browser stand-in as the desktop's http(s) handler.
const { home, env } = browserHome("tq-footprint-", person.user_uuid);

// --- processes -------------------------------------------------------------------------

const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim().split(" ");
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

// Which process of the tree a figure belongs to, in words that stay the same from run to run.
function role(pid, root) {
  if (pid === root) return "host";
  const name = comm(pid);
  if (name.startsWith("WebKitWebProces")) return "web process";
  if (name.startsWith("WebKitNetworkPr")) return "network process";
  return name;
}

// PSS by mapping: a file's mappings add up under its name, anonymous ones under
// "[anon]", the kernel's named ones ("[heap]", "[stack]") under theirs.
function mappingsKiB(pid) {
  const byName = {};
  let name = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (header) {
      name = header[1].replace(/ \(deleted\)$/, "") || "[anon]";
      continue;
    }
    const pss = /^Pss:\s+(\d+)/.exec(line);
    if (pss && name !== null) byName[name] = (byName[name] ?? 0) + Number(pss[1]);
  }
  return byName;
}

function measure(root) {
  const figures = {};
  const mappings = {};
  for (const pid of tree(root)) {
    try {
      const key = role(pid, root);
      figures[key] = (figures[key] ?? 0) + pssKiB(pid);
      if (mappingsShown > 0) {
        for (const [name, kib] of Object.entries(mappingsKiB(pid))) {
          const where = `${key}: ${name}`;
          mappings[where] = (mappings[where] ?? 0) + kib;
        }
      }
    } catch {}
  }
  return { figures, mappings };
}

// Processes outside `root`'s tree that map WebKitGTK: other windows on the machine (tests
// of other checkouts, say). Pages they share with ours would count only in part, so a
// figure taken beside them reads low.
function foreignWebKit(root) {
  const ours = new Set(tree(root));
  let count = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || ours.has(Number(name))) continue;
    try {
      if (readFileSync(`/proc/${name}/maps`, "utf8").includes("libwebkit2gtk")) count++;
    } catch {}
  }
  return count;
}

function start(program, args, marker) {
  const begun = process.hrtime.bigint();
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  let loadedMs = null;
  const take = (chunk) => {
    output += chunk;
    if (loadedMs === null && output.includes(marker)) loadedMs = Number(process.hrtime.bigint() - begun) / 1e6;
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  return { child, begun, loaded: () => loadedMs, output: () => output };
}

// Measured `idleMs` after exec, and when `ready` is given, no sooner than `settleMs`
// after it holds: on a busy machine the Overview's data can arrive late.
async function idleRun(program, args, marker, ready = () => true) {
  const run = start(program, args, marker);
  if (!(await until(() => run.loaded() !== null))) {
    await stopTree(run.child);
    throw new Error(`${program} did not load its page:\n${run.output()}`);
  }
  await until(ready);
  const elapsed = Number(process.hrtime.bigint() - run.begun) / 1e6;
  await sleep(Math.max(settleMs, idleMs - elapsed));
  const alone = await until(() => foreignWebKit(run.child.pid) === 0, quietWaitMs);
  const { figures, mappings } = measure(run.child.pid);
  return { run, figures, mappings, alone };
}

// --- dev cloud and sign-in -------------------------------------------------------------

let cloudLog = "";
const cloud = spawn(join(sourceDir, "scripts/devcloud"), ["--deployment", join(sourceDir, "config/deployment.test.json")], {
  env,
  stdio: ["ignore", "pipe", "pipe"],
});
cloud.stdout.on("data", (chunk) => (cloudLog += chunk));
cloud.stderr.on("data", (chunk) => (cloudLog += chunk));
const overviewReads = () => cloudLog.split("audit.workflow-run.query").length - 1;

let driver = null;
try {
  if (!(await until(() => cloudLog.includes("devcloud: cloud API") || cloud.exitCode !== null)) || cloud.exitCode !== null) {
    throw new Error(`the dev cloud did not start: ${cloudLog}`);
  }

  driver = await Driver.start(env);
  const session = await driver.session(exe, ["--automation"]);
  const shown = (selector) => session.execute("return !!document.querySelector(arguments[0])", [selector]);
  if (!(await until(() => shown("button.primary")))) throw new Error("the sign-in screen did not show");
  await session.execute("document.querySelector('button.primary').click()", []);
  if (!(await until(() => shown(".frame .overview h1")))) throw new Error("the Overview did not show after signing in");
  await sleep(2000);
  // The Overview as it shows, with every style rule it uses, and no scripts.
  const page = await session.execute(
    `const css = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].map((rule) => rule.cssText)).join("\\n");
     const copy = document.documentElement.cloneNode(true);
     copy.querySelectorAll("script, link[rel=stylesheet], link[rel=modulepreload]").forEach((node) => node.remove());
     const style = document.createElement("style");
     style.textContent = css;
     copy.querySelector("head").append(style);
     return "<!doctype html>\\n" + copy.outerHTML;`,
    [],
  );
  await session.close();
  driver.stop();
  driver = null;
  const pageFile = join(home, "overview.html");
  writeFileSync(pageFile, page);

  // --- rounds ----------------------------------------------------------------------------

  const results = { program: [], bare: [] };
  let softwareRendering = null;
  console.log(`footprint: ${rounds} rounds, ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  for (let round = 1; round <= rounds; round++) {
    const order = round % 2 === 1 ? ["program", "bare"] : ["bare", "program"];
    for (const which of order) {
      if (which === "program") {
        const reads = overviewReads();
        const { run, figures, mappings, alone } = await idleRun(exe, [], "window: page loaded", () => overviewReads() > reads);
        const chosen = /window: (software painting|accelerated compositing)[^\n]*/.exec(run.output());
        softwareRendering ??= chosen?.[1] === "software painting";
        const overview = overviewReads() > reads;
        await stopTree(run.child);
        if (!overview) throw new Error(`the program did not show the Overview signed in:\n${run.output()}`);
        results.program.push({ load: run.loaded(), figures, mappings, alone });
      } else {
        const { run, figures, mappings, alone } = await idleRun(bare, softwareRendering === false ? [pageFile] : [pageFile, "--software"], "bare: page loaded");
        await stopTree(run.child);
        results.bare.push({ load: run.loaded(), figures, mappings, alone });
      }
    }
    console.log(`  round ${round}: load ${loadavg()[0].toFixed(2)}`);
  }

  // The program hidden: started as autostart starts it, signed in, left alone for a minute.
  let hiddenLine = "hidden: not measured";
  if (hiddenMs > 0) {
    const hidden = start(exe, ["--background"], "window: page loaded");
    await until(() => hidden.loaded() !== null);
    await sleep(10_000);
    const before = tree(hidden.child.pid).reduce((sum, pid) => sum + cpuSeconds(pid), 0);
    await sleep(hiddenMs);
    const pids = tree(hidden.child.pid);
    const after = pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0);
    hiddenLine =
      `hidden for ${hiddenMs / 1000} s: ${(after - before).toFixed(2)} CPU seconds over ${pids.length} processes` +
      ` (load ${loadavg()[0].toFixed(2)})`;
    await stopTree(hidden.child);
  }

  // --- report ----------------------------------------------------------------------------

  const mib = (kib) => (kib / 1024).toFixed(1);
  const total = (figures) => Object.values(figures).reduce((a, b) => a + b, 0);
  // Memory medians come from the runs measured alone when there are any; a run measured
  // beside other WebKit processes is marked with "*".
  const clean = (runs) => (runs.some((r) => r.alone) ? runs.filter((r) => r.alone) : runs);
  const summary = (runs) => {
    const roles = [...new Set(runs.flatMap((r) => Object.keys(r.figures)))];
    const alone = clean(runs);
    return {
      roles: Object.fromEntries(roles.map((name) => [name, median(alone.map((r) => r.figures[name] ?? 0))])),
      total: median(alone.map((r) => total(r.figures))),
      load: median(runs.map((r) => r.load)),
      loads: runs.map((r) => Math.round(r.load)),
      totals: runs.map((r) => mib(total(r.figures)) + (r.alone ? "" : "*")),
    };
  };
  const program = summary(results.program);
  const baseline = summary(results.bare);
  console.log(`\nrendering: ${softwareRendering ? "software painting (compositing off)" : "accelerated compositing"} for both`);
  for (const [name, figures] of [["program (signed in, Overview)", program], ["bare WebKitGTK window", baseline]]) {
    console.log(`${name}:`);
    for (const [processName, kib] of Object.entries(figures.roles)) console.log(`  ${processName.padEnd(16)} ${mib(kib).padStart(7)} MiB`);
    console.log(`  ${"total".padEnd(16)} ${mib(figures.total).padStart(7)} MiB   (runs: ${figures.totals.join(", ")})`);
    console.log(`  exec to load event: median ${Math.round(figures.load)} ms   (runs: ${figures.loads.join(", ")})`);
  }
  if (mappingsShown > 0) {
    // Medians per mapping, then the largest differences either way.
    const byMapping = (runs) => {
      const names = new Set(runs.flatMap((r) => Object.keys(r.mappings)));
      return Object.fromEntries([...names].map((name) => [name, median(runs.map((r) => r.mappings[name] ?? 0))]));
    };
    const ours = byMapping(clean(results.program));
    const theirs = byMapping(clean(results.bare));
    const differences = [...new Set([...Object.keys(ours), ...Object.keys(theirs)])]
      .map((name) => [name, (ours[name] ?? 0) - (theirs[name] ?? 0)])
      .sort((a, b) => Math.abs(b[1]) - Math.abs(a[1]))
      .slice(0, mappingsShown);
    console.log(`\nlargest differences by mapping (program − bare, medians):`);
    for (const [name, kib] of differences) {
      console.log(`  ${((kib >= 0 ? "+" : "") + mib(kib)).padStart(7)} MiB  ${name}  (${mib(ours[name] ?? 0)} vs ${mib(theirs[name] ?? 0)})`);
    }
  }
  if (![...results.program, ...results.bare].every((r) => r.alone)) {
    console.log("\n* measured beside other WebKit processes, whose shared pages make it read low; left out of the medians");
  }
  console.log(`\nidle PSS ratio (medians): ${(program.total / baseline.total).toFixed(2)}`);
  console.log(`exec to load ratio (medians): ${(program.load / baseline.load).toFixed(2)}`);
  console.log(hiddenLine);
  console.log(`load at the end: ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
} finally {
  driver?.stop();
  cloud.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
