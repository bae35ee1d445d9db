// The JavaScript the window loads before its first screen shows: the entry module of a
// built web UI and every module it imports statically (the ones index.html preloads or
// that the entry names in a static import), each gzip-compressed at level 9, in bytes.
//
//   npx vite build --outDir /tmp/web-dist && node bench/first_screen_size.mjs /tmp/web-dist
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const dist = process.argv[2] ?? "dist";
const html = readFileSync(join(dist, "index.html"), "utf8");
const entries = [...html.matchAll(/<(?:script|link)\b[^>]*(?:src|href)="(\/assets\/[^"]+\.js)"/g)].map((m) => m[1]);
const seen = new Set();
const queue = [...entries];
while (queue.length > 0) {
  const path = queue.shift();
  if (seen.has(path)) continue;
  seen.add(path);
  const text = readFileSync(join(dist, path), "utf8");
  // Static imports only: `import{...}from"./x.js"` and `import"./x.js"`, not `import("./x.js")`.
  for (const m of text.matchAll(/\bimport\s*(?:[\w*{}\s,$]+from\s*)?["'](\.\/[^"']+\.js)["']/g)) {
    queue.push("/assets/" + m[1].slice(2));
  }
}
let raw = 0;
let gzip = 0;
for (const path of seen) {
  const bytes = readFileSync(join(dist, path));
  raw += bytes.length;
  gzip += gzipSync(bytes, { level: 9 }).length;
}
console.log(`${seen.size} modules, ${raw} bytes, ${gzip} bytes gzip`);
