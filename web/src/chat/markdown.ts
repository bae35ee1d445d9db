// Message text as Markdown, loaded only when a chat opens. markdown-it with HTML off
// escapes every tag in the text and refuses javascript:, vbscript:, file: and data:
// links; images are off so that a message cannot make the window fetch anything. The
// result still passes the page's sanitizer, as every HTML made from outside text does.
import MarkdownIt from "markdown-it";
import { sanitizeHtml } from "../sanitize";

const markdown = new MarkdownIt({ html: false, linkify: true, breaks: true }).disable(["image"]);

export function renderMarkdown(text: string): string {
  return sanitizeHtml(markdown.render(text));
}
