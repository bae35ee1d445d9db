// Message text as Markdown, loaded only when a chat opens. markdown-it with HTML off
// escapes every tag in the text and refuses javascript:, vbscript:, file: and data:
// links; images are off so that a message cannot make the window fetch anything.
import MarkdownIt from "markdown-it";

const markdown = new MarkdownIt({ html: false, linkify: true, breaks: true }).disable(["image"]);

export function renderMarkdown(text: string): string {
  return markdown.render(text);
}
