import { describe, expect, test } from "vitest";
import { renderMarkdown } from "./markdown";

describe("message text", () => {
  test.each([
    "<script>alert(1)</script>",
    '<img src=x onerror="alert(1)">',
    "[click](javascript:alert(1))",
    "[click](JAVASCRIPT:alert(1))",
    "![pixel](https://tracker.example/p.png)",
    '<a href="https://x.example" onclick="steal()">x</a>',
  ])("%s reaches the page only as text", (text) => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown(text);
    expect(host.querySelectorAll("script, img, [onclick], [onerror]")).toHaveLength(0);
    for (const link of host.querySelectorAll("a")) expect(link.getAttribute("href")).toMatch(/^https?:/);
  });

  test("ordinary Markdown and bare links render", () => {
    const html = renderMarkdown("The **staging** cluster: https://example.com/notes");
    expect(html).toContain("<strong>staging</strong>");
    expect(html).toContain('<a href="https://example.com/notes">');
  });
});
