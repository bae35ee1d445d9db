#!/usr/bin/env node
// What running scripts at all costs a WebKitGTK window: the bare window of the footprint
// benchmark showing the same small page four ways, from no script to one module script
// that formats a date through Intl, measured side by side (idle PSS summed over the
// window and its WebKit processes, 12 s after exec, medians). It shows the least a
// script-driven page pays over a static one, whatever the scripts do.
//
// usage: scripts/desktop-session node bench/footprint/script_cost.mjs [build folder] [rounds]
//   The build folder holds bench/bench_bare_window (-DTQ_BUILD_BENCH=ON); the default is
//   build-test. Rounds default to 5. Painting is in software, as on the machines the
//   footprint benchmark runs on.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { median, pssKiB, stopTree, tree } from "./processes.mjs";

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const build = resolve(process.argv[2] ?? join(sourceDir, "build-test"));
const rounds = Number(process.argv[3] ?? 5);
const idleMs = 12_000;
const bare = join(build, "bench/bench_bare_window");
if (!existsSync(bare)) throw new Error(`${bare} is missing: build with -DTQ_BUILD_BENCH=ON`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The same markup each time; only the script at its end differs.
const rows = Array.from({ length: 30 }, (_, i) => `<p>Row ${i + 1} of the list, with a few words in it.</p>`).join("");
const page = (script) => `<!doctype html><html><body><h1>Overview</h1>${rows}<p id="out"></p>${script}</body></html>`;
const classUse = `class Line { constructor(text) { this.text = text; } }`;
const pages = [
  ["no script", page("")],
  ["one classic script", page(`<script>document.getElementById("out").textContent = "ready";</script>`)],
  [
    "a module, a class, a promise",
    page(`<script type="module">${classUse} await Promise.resolve();
      document.getElementById("out").textContent = new Line("ready").text;</script>`),
  ],
  [
    "the same and one Intl date",
    page(`<script type="module">${classUse} await Promise.resolve();
      const format = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
      document.getElementById("out").textContent = new Line(format.format(new Date())).text;</script>`),
  ],
];

async function measure(file) {
  const child = spawn(bare, [file, "--software"], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  await sleep(idleMs);
  let kib = 0;
  for (const pid of tree(child.pid)) {
    try {
      kib += pssKiB(pid);
    } catch {}
  }
  await stopTree(child);
  if (!output.includes("bare: page loaded")) throw new Error(`the bare window did not load ${file}:\n${output}`);
  return kib / 1024;
}

const folder = mkdtempSync(join(tmpdir(), "tq-script-cost-"));
try {
  const files = pages.map(([, html], i) => {
    const file = join(folder, `page-${i}.html`);
    writeFileSync(file, html);
    return file;
  });
  const runs = pages.map(() => []);
  for (let round = 0; round < rounds; round++) {
    // Each round in a turned order, so that load on the machine falls on every page.
    for (let k = 0; k < pages.length; k++) {
      const i = (k + round) % pages.length;
      runs[i].push(await measure(files[i]));
    }
  }
  const base = median(runs[0]);
  console.log(`bare window, idle PSS ${idleMs / 1000} s after exec, medians of ${rounds}:`);
  pages.forEach(([name], i) => {
    const mib = median(runs[i]);
    const over = i === 0 ? "" : `   +${(mib - base).toFixed(1)} MiB over no script`;
    console.log(`  ${name.padEnd(30)} ${mib.toFixed(1).padStart(6)} MiB${over}   (runs: ${runs[i].map((r) => r.toFixed(1)).join(", ")})`);
  });
} finally {
  rmSync(folder, { recursive: true, force: true });
}
