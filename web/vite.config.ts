import { defineConfig } from "vite";
import { thirdPartyNotices } from "./build/third_party_notices.mjs";

const notices = thirdPartyNotices();

export default defineConfig({
  // Non-ASCII text is written as escapes: WebKit keeps a script that has a single
  // non-Latin-1 character as two bytes per character, twice the size in the web process.
  plugins: [notices.page],
  worker: { plugins: () => [notices.worker] },
  esbuild: { jsx: "automatic", jsxImportSource: "preact", charset: "ascii" },
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    // The host serves these files itself; module preload polyfills would inject an
    // inline script that the security policy blocks.
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
