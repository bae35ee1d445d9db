// The one gate between HTML rendered from outside text (agent replies, chat messages) and
// the page: a maintained sanitizer with the rules every such text shares.
import DOMPurify from "dompurify";

const config = {
  // Pictures would be fetched from wherever the text points; forms and styles have no
  // place in a transcript or a message.
  FORBID_TAGS: ["img", "style", "form", "input", "button", "textarea", "select", "iframe", "svg", "math"],
  FORBID_ATTR: ["style", "class", "id"],
  ALLOW_DATA_ATTR: false,
};

/** `html` with scripts, handlers, unsafe links and the forbidden tags removed. */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, config) as unknown as string;
}
