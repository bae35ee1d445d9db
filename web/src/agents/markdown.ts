// Agent text as Markdown. What an agent writes is outside data: HTML inside it is shown
// as text, never interpreted, and the rendered result passes through a sanitizer before
// it reaches the page (see ../markdown.ts). Long replies are split into blocks at blank
// lines outside code fences, and each block's HTML is kept, so a streamed reply
// re-renders only its end.
import { markdownRenderer } from "../markdown";

/** Sanitized HTML for one block of Markdown. */
export const markdownToHtml = markdownRenderer({ breaks: false, images: "dropped" });

/** The text split at blank lines that are not inside a fenced code block. */
export function markdownBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let start = 0;
  let lineStart = 0;
  let previousBlank = false;
  while (lineStart <= text.length) {
    let lineEnd = text.indexOf("\n", lineStart);
    if (lineEnd < 0) lineEnd = text.length;
    const line = text.slice(lineStart, lineEnd);
    const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (marker) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) fence = null;
    }
    const blank = fence === null && line.trim() === "";
    if (blank && !previousBlank && lineStart > start) {
      blocks.push(text.slice(start, lineStart));
      start = lineStart;
    }
    previousBlank = blank;
    lineStart = lineEnd + 1;
  }
  if (start < text.length) blocks.push(text.slice(start));
  return blocks.filter((b) => b.trim() !== "");
}

// Bounded by characters, not entries: a reply still streaming leaves one version of its
// last block per frame, and one block can be long.
const cacheLimit = 2_000_000;
const cache = new Map<string, string>();
let cached = 0;

/** The sanitized HTML of a block, remembered because finished blocks never change. */
export function cachedHtml(block: string): string {
  let html = cache.get(block);
  if (html === undefined) {
    html = markdownToHtml(block);
    cache.set(block, html);
    cached += block.length + html.length;
    for (const [key, value] of cache) {
      if (cached <= cacheLimit || cache.size === 1) break;
      cache.delete(key);
      cached -= key.length + value.length;
    }
  }
  return html;
}
