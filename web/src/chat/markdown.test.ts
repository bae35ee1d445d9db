import { describe, expect, test } from "vitest";
import { renderMarkdown } from "./markdown";

describe("message text", () => {
  test.each([
    "<script>alert(1)</script>",
    '<img src=x onerror="alert(1)">',
    "[click](javascript:alert(1))",
    "[click](JAVASCRIPT:alert(1))",
    "[click](vbscript:msgbox(1))",
    "[click](data:text/html,<script>alert(1)</script>)",
    "[click](file:///etc/passwd)",
    "![pixel](https://tracker.example/p.png)",
    "![pixel](javascript:alert(1))",
    '<a href="https://x.example" onclick="steal()">x</a>',
  ])("%s reaches the page only as text", (text) => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown(text);
    expect(host.querySelectorAll("script, img, [onclick], [onerror]")).toHaveLength(0);
    // A link to anything but the web keeps its words and loses its address.
    for (const link of host.querySelectorAll("a")) if (link.hasAttribute("href")) expect(link.getAttribute("href")).toMatch(/^https?:/);
  });

  test.each([
    ["The **staging** cluster: https://example.com/notes", '<p>The <strong>staging</strong> cluster: <a href="https://example.com/notes">https://example.com/notes</a></p>\n'],
    // People type line breaks in a message and mean them.
    ["first line\nsecond line", "<p>first line<br>second line</p>\n"],
    // HTML is shown as what was typed.
    ["<b>bold</b> & <i>more</i>", "<p>&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;more&lt;/i&gt;</p>\n"],
    // A picture is never fetched; it is a link the person may follow.
    ["![the plan](https://example.com/plan.png)", '<p><a href="https://example.com/plan.png">the plan</a></p>\n'],
    ["`<i>` and\n```\n<b>x</b>\n```", "<p><code>&lt;i&gt;</code> and</p>\n<pre><code>&lt;b&gt;x&lt;/b&gt;\n</code></pre>\n"],
  ])("%j renders as %j", (text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });
});
