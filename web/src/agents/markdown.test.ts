import { expect, test } from "vitest";
import { markdownBlocks, markdownToHtml } from "./markdown";

test.each([
  ["one\ntwo", ["one\ntwo"]],
  ["a\n\nb", ["a\n", "\nb"]],
  ["a\n\n\n\nb\n", ["a\n", "\n\n\nb\n"]],
  // A blank line inside a fence does not split the code.
  ["```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```\n", "\nz"]],
  ["~~~~\nx\n\n```\n\ny\n~~~~\n\nz", ["~~~~\nx\n\n```\n\ny\n~~~~\n", "\nz"]],
  // An unclosed fence (still streaming) keeps the rest together.
  ["intro\n\n```js\nlet a;\n\nlet b;", ["intro\n", "\n```js\nlet a;\n\nlet b;"]],
  ["", []],
])("blocks of %j", (text, blocks) => {
  expect(markdownBlocks(text)).toEqual(blocks);
});

test.each([
  ["<b>bold</b> <script>x()</script>", "<p>&lt;b&gt;bold&lt;/b&gt; &lt;script&gt;x()&lt;/script&gt;</p>\n"],
  ["[x](javascript:alert(1)) [y](https://example.test)", '<p><a>x</a> <a href="https://example.test">y</a></p>\n'],
  ["![pic](https://example.test/p.png)", "<p></p>\n"],
  ["`<i>`", "<p><code>&lt;i&gt;</code></p>\n"],
])("%j renders as %j", (text, html) => {
  expect(markdownToHtml(text)).toBe(html);
});
