// Writes third-party-notices.txt into the built web UI: the licence of every npm package
// whose code is bundled into the page (from the package's own licence file), after the
// native libraries' part that the program's build hands in as TQ_NATIVE_NOTICE. The
// About page shows the file, and the program's installation puts the same text beside it.
//
// Each component starts with a line "=== <name> <version> · <kind> ===".
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, sep } from "node:path";

const fileName = "third-party-notices.txt";
const licenceFile = /^(licen[cs]e|copying|notice)(\.(md|txt|markdown))?$/i;
const licenceFilePrefix = /^(licen[cs]e|copying)[-._]/i;

/** The package folder (below the last node_modules) that a module id lies in, or null. */
function packageFolder(id) {
  const path = id.replace(/^\0/, "").split("?")[0];
  const marker = `${sep}node_modules${sep}`;
  const at = path.lastIndexOf(marker);
  if (at === -1) return null;
  const rest = path.slice(at + marker.length).split(sep);
  const depth = rest[0].startsWith("@") ? 2 : 1;
  if (rest.length <= depth) return null;
  return path.slice(0, at + marker.length) + rest.slice(0, depth).join(sep);
}

function licenceText(folder, manifest) {
  const files = readdirSync(folder).filter((name) => licenceFile.test(name) || licenceFilePrefix.test(name)).sort();
  if (files.length > 0) return files.map((name) => readFileSync(join(folder, name), "utf8").trim()).join("\n\n");
  // A package without a licence file is listed with what its manifest says, so that it is
  // never left out; a package that names no licence at all stops the build.
  if (typeof manifest.license !== "string") {
    throw new Error(`${manifest.name} ${manifest.version} names no licence and carries no licence file (${folder})`);
  }
  const author = typeof manifest.author === "string" ? manifest.author : manifest.author?.name;
  return (
    `Licensed under ${manifest.license}, as its package.json says; the package carries no licence file of its own.` +
    (author ? `\nAuthor: ${author}` : "")
  );
}

/** The plugin for the page's build; `worker` is the same collector for its workers' builds. */
export function thirdPartyNotices() {
  const folders = new Set();
  const collect = {
    name: "third-party-notices-collect",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const output of Object.values(bundle)) {
        if (output.type !== "chunk") continue;
        for (const [id, module] of Object.entries(output.modules)) {
          if (module.renderedLength === 0) continue;
          const folder = packageFolder(id);
          if (folder) folders.add(folder);
        }
      }
    },
  };
  const write = {
    ...collect,
    name: "third-party-notices",
    generateBundle(options, bundle) {
      collect.generateBundle.call(this, options, bundle);
      const sections = [];
      for (const folder of [...folders].sort()) {
        const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
        const kind = `JavaScript package (${typeof manifest.license === "string" ? manifest.license : "see below"})`;
        sections.push(`=== ${manifest.name} ${manifest.version} · ${kind} ===\n${licenceText(folder, manifest)}\n`);
      }
      const native = process.env.TQ_NATIVE_NOTICE;
      const nativePart =
        native && existsSync(native)
          ? readFileSync(native, "utf8")
          : "(This build of the web UI was made without the program's build, so the native libraries' part is missing.)\n\n";
      const text =
        "Tessavel Quorvan includes the following third-party components, each under its own licence.\n" +
        "The C++ libraries are those the program links or builds in, with their Debian packages' copyright files;\n" +
        "the JavaScript packages are those bundled into its window, with their own licence files.\n\n" +
        nativePart +
        sections.join("\n");
      this.emitFile({ type: "asset", fileName, source: text });
    },
  };
  return { page: write, worker: collect };
}

