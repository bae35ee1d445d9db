// The notice lists every third-party library the built program and its window library
// link (found through their dynamic section and the Debian package that holds each), and
// the npm packages bundled into the page, each with a licence text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { basename } from "node:path";

const notice = readFileSync(process.env.TQ_NOTICE, "utf8");
const sections = new Map();
let current = null;
for (const line of notice.split("\n")) {
  const heading = /^=== (\S+) (\S+) · (.+) ===$/.exec(line);
  if (heading) {
    current = heading[1];
    sections.set(current, "");
  } else if (current !== null) {
    sections.set(current, sections.get(current) + line + "\n");
  }
}

function needed(file) {
  const dynamic = execFileSync("readelf", ["-d", file], { encoding: "utf8" });
  return [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

const triplet = { x64: "x86_64-linux-gnu", arm64: "aarch64-linux-gnu" }[process.arch];

// The Debian package that installs each library for this architecture, in one query.
function packagesOf(sonames) {
  const query = spawnSync("dpkg-query", ["-S", ...sonames.map((soname) => `*/${triplet}/${soname}`)], { encoding: "utf8" });
  const owners = new Map();
  for (const line of query.stdout.split("\n")) {
    const at = line.lastIndexOf(": /");
    if (at === -1) continue;
    const soname = basename(line.slice(at + 2));
    const owner = line.slice(0, at).split(", ")[0].split(":")[0];
    if (!owners.has(soname) && !owner.endsWith("-dev")) owners.set(soname, owner);
  }
  return owners;
}

test("every library the program and its window library link is listed with its package's licence", () => {
  const ours = basename(process.env.TQ_WINDOW_LIBRARY);
  const sonames = [
    ...new Set([process.env.TQ_EXE, process.env.TQ_WINDOW_LIBRARY].flatMap(needed).filter((soname) => soname !== ours)),
  ];
  const owners = packagesOf(sonames);
  const missing = [];
  for (const soname of sonames) {
    const owner = owners.get(soname);
    assert.ok(owner, `${soname} belongs to no Debian package`);
    if (!sections.has(owner)) missing.push(`${soname} from ${owner}`);
  }
  assert.deepEqual(missing, [], "add these packages to TQ_NATIVE_PACKAGES in cmake/notices.cmake");
});

test("the page's own packages and the built-in libraries are there, each with a licence text", () => {
  for (const name of ["preact", "dompurify", "marked", "nlohmann-json3-dev", "libboost1.81-dev", "libspdlog-dev"]) {
    assert.ok(sections.has(name), `${name} is missing from the notice`);
  }
  for (const [name, text] of sections) assert.ok(text.trim().length > 0, `${name} has no licence text`);
  assert.ok(!notice.includes("native libraries' part is missing"));
});
