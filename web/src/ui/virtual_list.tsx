// A scrolling list that puts only the rows near the visible part into the page, so a
// transcript of thousands of items costs what a screenful costs. Rows have their own
// heights: each is measured once rendered, and unmeasured rows count as an estimate.
// While the view is at the bottom it follows new rows, as a terminal does. Rows are
// known by index, or by `rowKey` where rows can be added above the others (older chat
// messages): then the row at the top of the view stays where it is while rows are added
// above it or measured. Without `rowKey`, give the list a new key when it shows other rows.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

interface Props {
  count: number;
  renderRow: (index: number) => ComponentChildren;
  estimate?: number;
  overscan?: number;
  class?: string;
  label?: string;
  rowKey?: (index: number) => string;
  /** Called when the person scrolls close to the first row (to load older rows). */
  onNearTop?: () => void;
}

const nearTopPx = 200;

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

export function VirtualList({ count, renderRow, estimate = 72, overscan = 600, class: className, label, rowKey, onNearTop }: Props) {
  const viewport = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string | number, number>());
  const anchor = useRef<{ key: string; top: number } | null>(null);
  const following = useRef(true);
  const placedAt = useRef(0);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [, remeasured] = useState(0);

  const keyOf = (index: number): string | number => (rowKey ? rowKey(index) : index);
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + (heights.current.get(keyOf(i)) ?? estimate);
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
      const key = keyOf(index);
      // A row never counts as empty, so that the search for the first visible row ends.
      const height = Math.max(1, child.offsetHeight);
      if (heights.current.get(key) !== height) {
        heights.current.set(key, height);
        changed = true;
      }
    }
    if (following.current) {
      const bottom = view.scrollHeight - view.clientHeight;
      if (view.scrollTop < bottom) view.scrollTop = bottom;
      placedAt.current = view.scrollTop;
    } else if (rowKey && anchor.current) {
      // Rows added or measured above the view move it back to the row the person saw.
      const at = indexOfKey(anchor.current.key);
      if (at >= 0) {
        const wanted = offsets[at] - anchor.current.top;
        if (Math.abs(view.scrollTop - wanted) > 1) {
          view.scrollTop = wanted;
          placedAt.current = view.scrollTop;
        }
      }
    }
    remember(view.scrollTop);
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

  function indexOfKey(key: string): number {
    if (!rowKey) return -1;
    for (let i = count - 1; i >= 0; i--) if (rowKey(i) === key) return i;
    return -1;
  }

  function remember(top: number): void {
    if (!rowKey || count === 0) return;
    const at = Math.min(count - 1, rowAt(offsets, count, top));
    anchor.current = { key: rowKey(at), top: offsets[at] - top };
  }

  // Only the person scrolling up stops the following; rows that grow between placing the
  // view at the bottom and the scroll event must not.
  function onScroll() {
    const view = viewport.current!;
    if (view.scrollTop + view.clientHeight >= view.scrollHeight - 24) following.current = true;
    else if (view.scrollTop < placedAt.current - 2) following.current = false;
    placedAt.current = view.scrollTop;
    remember(view.scrollTop);
    setScroll({ top: view.scrollTop, height: view.clientHeight });
    if (onNearTop && view.scrollTop < nearTopPx) onNearTop();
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
