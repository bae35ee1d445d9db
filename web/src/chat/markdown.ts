// Message text as Markdown, loaded only when a chat opens: HTML in a message is shown as
// text, a picture is a link to follow rather than something the window fetches, and the
// result passes the page's sanitizer (see ../markdown.ts).
import { markdownRenderer } from "../markdown";

export const renderMarkdown = markdownRenderer({ breaks: true, images: "links" });
