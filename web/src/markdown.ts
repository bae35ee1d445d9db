// Markdown written by others (agent replies, chat messages) as HTML for the page, with
// one library and one set of rules: raw HTML in the text is shown as the text it is,
// never interpreted, and the result passes the page's sanitizer, which also removes
// links to anything but the web and mail (javascript:, data:, file: ...).
import { Marked } from "marked";
import { sanitizeHtml } from "./sanitize";

export interface MarkdownOptions {
  /** A single line break in the text breaks the line (as people type chat messages). */
  breaks: boolean;
  /**
   * Pictures are never fetched: "dropped" leaves nothing of them, "links" shows a link
   * to the picture, named by its description, that the person may follow.
   */
  images: "dropped" | "links";
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** A function from Markdown text to sanitized HTML. */
export function markdownRenderer(options: MarkdownOptions): (text: string) => string {
  const marked = new Marked({
    gfm: true,
    breaks: options.breaks,
    async: false,
    renderer: {
      html({ text }) {
        return escapeHtml(text);
      },
      ...(options.images === "links" && {
        image({ href, text }) {
          return `<a href="${escapeHtml(href)}">${escapeHtml(text || href)}</a>`;
        },
      }),
    },
  });
  return (text) => sanitizeHtml(marked.parse(text) as string);
}
