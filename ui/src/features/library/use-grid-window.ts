// The grid renders only the rows near the visible part of the results. Spacers above and below
// stand for the rows left out, so the scroll height, the near-end check and paging are those of
// the whole grid, while the cards the user has scrolled past are released with their images:
// memory and layout stay flat however far the user scrolls.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { CARD_MIN_WIDTH_PX, GRID_GAP_PX, WINDOW_OVERSCAN_ROWS } from './library-constants';

export interface GridWindow {
  /** The place of the first card rendered, and one past the last. */
  start: number;
  end: number;
  /** The height, in px, of the rows left out above and below. */
  before: number;
  after: number;
}

interface GridMetrics {
  columns: number;
  /** A card's height and the gap below it: every row has this height. */
  rowStride: number;
}

/** The grid's columns and row height as laid out; null when nothing is laid out (no engine). */
function measureGrid(grid: HTMLElement): GridMetrics | null {
  const card = grid.querySelector<HTMLElement>('[data-asset-id]');
  const cardHeight = card?.getBoundingClientRect().height ?? 0;
  if (grid.clientWidth <= 0 || cardHeight <= 0) {
    return null;
  }
  // The columns of "repeat(auto-fill, minmax(min, 1fr))".
  const columns = Math.floor((grid.clientWidth + GRID_GAP_PX) / (CARD_MIN_WIDTH_PX + GRID_GAP_PX));
  return { columns: Math.max(1, columns), rowStride: cardHeight + GRID_GAP_PX };
}

function windowAt(
  container: HTMLElement,
  frame: HTMLElement,
  metrics: GridMetrics,
  count: number,
): GridWindow {
  const { columns, rowStride } = metrics;
  const rows = Math.ceil(count / columns);
  const frameTop =
    frame.getBoundingClientRect().top - container.getBoundingClientRect().top + container.scrollTop;
  const top = container.scrollTop - frameTop;
  const firstVisible = Math.floor(Math.max(0, top) / rowStride);
  const lastVisible = Math.ceil(Math.max(0, top + container.clientHeight) / rowStride);
  const first = Math.min(Math.max(0, rows - 1), Math.max(0, firstVisible - WINDOW_OVERSCAN_ROWS));
  const last = Math.min(rows, Math.max(first + 1, lastVisible + WINDOW_OVERSCAN_ROWS));
  return {
    start: first * columns,
    end: Math.min(count, last * columns),
    before: first * rowStride,
    after: (rows - last) * rowStride,
  };
}

const sameWindow = (a: GridWindow | null, b: GridWindow | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.start === b.start &&
    a.end === b.end &&
    a.before === b.before &&
    a.after === b.after);

/**
 * The window of `count` cards to render in `grid` (inside `frame`, which holds the spacers) for
 * the scroll position of `container`; null renders every card. `update` is called on every
 * scroll; sizes and the count are followed by the hook itself.
 */
export function useGridWindow(
  container: HTMLElement | null,
  frame: HTMLElement | null,
  grid: HTMLElement | null,
  count: number,
) {
  const [gridWindow, setGridWindow] = useState<GridWindow | null>(null);
  const shown = useRef(gridWindow);
  shown.current = gridWindow;

  const update = useCallback(() => {
    if (container === null || frame === null || grid === null) {
      return;
    }
    const metrics = measureGrid(grid);
    const next = metrics === null ? null : windowAt(container, frame, metrics, count);
    if (sameWindow(next, shown.current)) {
      return;
    }
    // A focused card about to leave hands the focus to the results, so the keys keep working.
    const active = document.activeElement;
    if (next !== null && active instanceof HTMLElement && active.parentElement === grid) {
      const place = (shown.current?.start ?? 0) + Array.prototype.indexOf.call(grid.children, active);
      if (place < next.start || place >= next.end) {
        container.focus({ preventScroll: true });
      }
    }
    shown.current = next;
    setGridWindow(next);
  }, [container, frame, grid, count]);

  // Before the first paint of every change of the cards, and whenever the sizes change.
  useLayoutEffect(update, [update]);
  useEffect(() => {
    if (container === null || grid === null || typeof ResizeObserver === 'undefined') {
      return undefined;
    }
    const observer = new ResizeObserver(() => update());
    observer.observe(container);
    observer.observe(grid);
    return () => observer.disconnect();
  }, [container, grid, update]);

  return { gridWindow, update };
}
