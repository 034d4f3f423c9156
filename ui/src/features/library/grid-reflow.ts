// The grid's reflow animation: when the drawer column comes or goes the grid changes width, and
// the cards that stay in their rows glide from their old boxes to their new ones. Cards that
// changed rows would fly across the grid, so then nothing is animated.

import {
  MOTION_EASING,
  REFLOW_MS,
  ROW_CHANGE_PX,
  ROW_TOLERANCE_PX,
} from './library-constants';

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface GridSnapshot {
  /** The boxes of the cards visible in the results, by asset id. */
  boxes: Map<string, Box>;
  /** How many cards the first visible row holds. */
  firstRowCount: number;
}

function boxOf(element: Element): Box {
  const { left, top, width, height } = element.getBoundingClientRect();
  return { left, top, width, height };
}

function cardsOf(container: HTMLElement): Map<string, HTMLElement> {
  const cards = new Map<string, HTMLElement>();
  for (const card of container.querySelectorAll<HTMLElement>('[data-asset-id]')) {
    cards.set(card.dataset.assetId ?? '', card);
  }
  return cards;
}

function intersects(box: Box, view: Box): boolean {
  return (
    box.left < view.left + view.width &&
    box.left + box.width > view.left &&
    box.top < view.top + view.height &&
    box.top + box.height > view.top
  );
}

function firstRowCount(boxes: Iterable<Box>): number {
  const tops = [...boxes].map((box) => box.top);
  if (tops.length === 0) {
    return 0;
  }
  const firstTop = Math.min(...tops);
  return tops.filter((top) => top - firstTop <= ROW_TOLERANCE_PX).length;
}

export function takeGridSnapshot(container: HTMLElement): GridSnapshot {
  const view = boxOf(container);
  const boxes = new Map<string, Box>();
  for (const [id, card] of cardsOf(container)) {
    const box = boxOf(card);
    if (intersects(box, view)) {
      boxes.set(id, box);
    }
  }
  return { boxes, firstRowCount: firstRowCount(boxes.values()) };
}

function changed(before: Box, after: Box): boolean {
  const moved =
    Math.abs(before.left - after.left) > 0.5 || Math.abs(before.top - after.top) > 0.5;
  const resized =
    Math.abs(before.width - after.width) > before.width * 0.01 ||
    Math.abs(before.height - after.height) > before.height * 0.01;
  return moved || resized;
}

/**
 * Animates the cards of `snapshot` from their old boxes to their current ones and answers the
 * animations started. The `running` ones are cancelled first: their transforms would distort
 * the new boxes, and the new animations start from where the snapshot saw the cards.
 */
export function animateGridReflow(
  container: HTMLElement,
  snapshot: GridSnapshot,
  running: Animation[],
): Animation[] {
  for (const animation of running) {
    animation.cancel();
  }
  const cards = cardsOf(container);
  const after = takeGridSnapshot(container);
  const now = new Map<string, Box>();
  for (const id of snapshot.boxes.keys()) {
    const card = cards.get(id);
    if (card) {
      now.set(id, boxOf(card));
    }
  }
  const rowsChanged =
    after.firstRowCount !== snapshot.firstRowCount ||
    [...now].some(([id, box]) => Math.abs(box.top - snapshot.boxes.get(id)!.top) > ROW_CHANGE_PX);
  if (rowsChanged) {
    return [];
  }
  const started: Animation[] = [];
  for (const [id, box] of now) {
    const before = snapshot.boxes.get(id)!;
    const card = cards.get(id)!;
    if (!changed(before, box) || box.width <= 0 || box.height <= 0 || typeof card.animate !== 'function') {
      continue;
    }
    const dx = before.left - box.left;
    const dy = before.top - box.top;
    const sx = before.width / box.width;
    const sy = before.height / box.height;
    started.push(
      card.animate(
        [
          { transformOrigin: 'top left', transform: `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})` },
          { transformOrigin: 'top left', transform: 'none' },
        ],
        { duration: REFLOW_MS, easing: MOTION_EASING },
      ),
    );
  }
  return started;
}
