// The identity provider's few pages: server-rendered, no scripts, every value escaped.

const entities: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (character) => entities[character]);
}

/** `body` must already be escaped HTML. */
export function page(title: string, body: string): string {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<style>
body { font: 16px system-ui, sans-serif; max-width: 28rem; margin: 4rem auto; padding: 0 1rem; color: #1b1f24; }
h1 { font-size: 1.4rem; }
form { margin: 0.5rem 0; }
button { width: 100%; text-align: left; padding: 0.75rem 1rem; font: inherit; border: 1px solid #c8ccd2; border-radius: 8px; background: #fff; cursor: pointer; }
button:hover, button:focus { border-color: #3b6fd8; outline: none; background: #f3f6fd; }
.email { display: block; color: #5a6270; font-size: 0.9rem; }
.note { color: #5a6270; font-size: 0.9rem; }
button.cancel { text-align: center; background: #f6f7f9; margin-top: 1.5rem; }
</style>
</head>
<body>
${body}
</body>
</html>
`;
}
