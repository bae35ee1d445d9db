// The chat's Markdown renderer, loaded when a chat first needs it, and each message's
// HTML made once.
import { useEffect, useState } from "preact/hooks";

export type Render = (text: string) => string;
export let markdown: Promise<Render> | null = null;

// Every new event re-renders the list; each text is turned into HTML once.
const renderedCache = new Map<string, string>();
const renderedCacheSize = 2000;

export function rendered(render: Render, text: string): string {
  let html = renderedCache.get(text);
  if (html === undefined) {
    html = render(text);
    if (renderedCache.size >= renderedCacheSize) renderedCache.delete(renderedCache.keys().next().value as string);
    renderedCache.set(text, html);
  }
  return html;
}

/** Starts loading the renderer; a chat that opens asks early, so that its first messages do not wait. */
export function loadMarkdown(): Promise<Render> {
  markdown ??= import("./markdown").then(
    (m) => m.renderMarkdown,
    (error) => {
      markdown = null;
      throw error;
    },
  );
  return markdown;
}

export function useMarkdown(): Render | null {
  const [render, setRender] = useState<Render | null>(null);
  useEffect(() => {
    let current = true;
    loadMarkdown()
      .then((r) => current && setRender(() => r))
      .catch(() => {});
    return () => {
      current = false;
    };
  }, []);
  return render;
}
