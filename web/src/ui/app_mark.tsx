// The product's mark, drawn in the page itself. As an <img> of the SVG file it would make
// the web view build a separate SVG document for it, with an XML parser of its own, and
// keep both for as long as the window lives.
export function AppMark({ size }: { size: number }) {
  return (
    <svg class="app-mark" viewBox="0 0 64 64" width={size} height={size} aria-hidden="true" focusable="false">
      <rect x="4" y="4" width="56" height="56" rx="12" fill="#2f5bd3" />
      <circle cx="32" cy="32" r="17" fill="none" stroke="#fff" stroke-width="8" />
      <rect x="38" y="38" width="15" height="7" fill="#fff" />
    </svg>
  );
}
