// A scrolling list that puts only the rows near the visible part into the page, so a
// transcript of thousands of items costs what a screenful costs. Rows have their own
// heights: each is measured once rendered, and unmeasured rows count as an estimate.
// While the view is at the bottom it follows new rows, as a terminal does. Rows are
// known by index: give the list a new key when it shows other rows.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

interface Props {
  count: number;
  renderRow: (index: number) => ComponentChildren;
  estimate?: number;
  overscan?: number;
  class?: string;
  label?: string;
}

/** The first index whose row ends below `y`. */
function rowAt(offsets: Float64Array, count: number, y: number): number {
  let low = 0;
  let high = count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid + 1] <= y) low = mid + 1;
    else high = mid;
  }
  return low;
}

export function VirtualList({ count, renderRow, estimate = 72, overscan = 600, class: className, label }: Props) {
  const viewport = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const heights = useRef<number[]>([]);
  const following = useRef(true);
  const placedAt = useRef(0);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [, remeasured] = useState(0);

  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + (heights.current[i] ?? estimate);
  const total = offsets[count];
  const first = rowAt(offsets, count, Math.max(0, scroll.top - overscan));
  const last = Math.min(count, rowAt(offsets, count, scroll.top + scroll.height + overscan) + 1);

  useLayoutEffect(() => {
    const box = rows.current;
    const view = viewport.current;
    if (!box || !view) return;
    let changed = false;
    for (const child of Array.from(box.children) as HTMLElement[]) {
      const index = Number(child.dataset.row);
      // A row never counts as empty, so that the search for the first visible row ends.
      const height = Math.max(1, child.offsetHeight);
      if (heights.current[index] !== height) {
        heights.current[index] = height;
        changed = true;
      }
    }
    if (following.current) {
      const bottom = view.scrollHeight - view.clientHeight;
      if (view.scrollTop < bottom) view.scrollTop = bottom;
      placedAt.current = view.scrollTop;
    }
    if (changed) remeasured((n) => n + 1);
    // The browser clamps the scroll position without a scroll event when the rows shrink
    // below it (measured rows are often shorter than the estimate): read it back, or the
    // rows drawn would be those of a place the view is no longer at.
    if (Math.abs(view.scrollTop - scroll.top) > 1 || view.clientHeight !== scroll.height) {
      setScroll({ top: view.scrollTop, height: view.clientHeight });
    }
  });

  useLayoutEffect(() => {
    const view = viewport.current;
    if (!view) return;
    const measure = () => setScroll((s) => (s.height === view.clientHeight ? s : { ...s, height: view.clientHeight }));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(view);
    // A row that grows on its own (a detail opened) is measured again.
    const rowsObserver = new ResizeObserver(() => remeasured((n) => n + 1));
    if (rows.current) rowsObserver.observe(rows.current);
    return () => {
      observer.disconnect();
      rowsObserver.disconnect();
    };
  }, []);

  // Only the person scrolling up stops the following; rows that grow between placing the
  // view at the bottom and the scroll event must not.
  function onScroll() {
    const view = viewport.current!;
    if (view.scrollTop + view.clientHeight >= view.scrollHeight - 24) following.current = true;
    else if (view.scrollTop < placedAt.current - 2) following.current = false;
    placedAt.current = view.scrollTop;
    setScroll({ top: view.scrollTop, height: view.clientHeight });
  }

  const visible: ComponentChildren[] = [];
  for (let i = first; i < last; i++) {
    visible.push(
      <div key={i} data-row={i} class="vrow">
        {renderRow(i)}
      </div>,
    );
  }

  return (
    <div ref={viewport} class={className} onScroll={onScroll} role="log" aria-label={label} tabIndex={0}>
      <div style={{ height: `${total}px`, position: "relative" }}>
        <div ref={rows} style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${offsets[first]}px)` }}>
          {visible}
        </div>
      </div>
    </div>
  );
}
