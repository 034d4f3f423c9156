// The results scroll under the screen's own control: the wheel, the arrow, page, Home and End
// keys move them, and every movement checks whether the end is near enough to render the next
// batch of cards or to ask the core for the next page.

import { useCallback, useEffect, useRef, type KeyboardEvent } from 'react';
import {
  ARROW_SCROLL_PX,
  NEAR_END_PX,
  PAGE_SCROLL_FRACTION,
} from './library-constants';

export interface ResultsScrollingOptions {
  /** Whether there are cards left to render or a further page to load. */
  anythingMore: () => boolean;
  askForMore: () => void;
}

function scrollWithin(element: HTMLElement, top: number): void {
  const end = Math.max(0, element.scrollHeight - element.clientHeight);
  element.scrollTop = Math.min(end, Math.max(0, top));
}

export function useResultsScrolling(container: HTMLElement | null, options: ResultsScrollingOptions) {
  const latest = useRef(options);
  latest.current = options;

  const checkNearEnd = useCallback(() => {
    if (container === null || !latest.current.anythingMore()) {
      return;
    }
    const distance = container.scrollHeight - (container.scrollTop + container.clientHeight);
    if (distance <= NEAR_END_PX) {
      latest.current.askForMore();
    }
  }, [container]);

  // React listens to the wheel passively; taking over the scroll needs a listener of our own.
  useEffect(() => {
    if (container === null) {
      return undefined;
    }
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      if (container.scrollHeight - container.clientHeight <= 0) {
        latest.current.askForMore();
        return;
      }
      scrollWithin(container, container.scrollTop + event.deltaY);
      checkNearEnd();
    };
    container.addEventListener('wheel', onWheel, { passive: false });
    return () => container.removeEventListener('wheel', onWheel);
  }, [container, checkNearEnd]);

  const onKeyDown = useCallback(
    (event: KeyboardEvent<HTMLElement>) => {
      if (container === null) {
        return;
      }
      let top: number;
      switch (event.key) {
        case 'ArrowDown':
          top = container.scrollTop + ARROW_SCROLL_PX;
          break;
        case 'ArrowUp':
          top = container.scrollTop - ARROW_SCROLL_PX;
          break;
        case 'PageDown':
          top = container.scrollTop + container.clientHeight * PAGE_SCROLL_FRACTION;
          break;
        case 'PageUp':
          top = container.scrollTop - container.clientHeight * PAGE_SCROLL_FRACTION;
          break;
        case 'Home':
          top = 0;
          break;
        case 'End':
          top = container.scrollHeight;
          break;
        default:
          return;
      }
      event.preventDefault();
      scrollWithin(container, top);
      checkNearEnd();
    },
    [container, checkNearEnd],
  );

  const onPointerEnter = useCallback(() => {
    container?.focus({ preventScroll: true });
  }, [container]);

  return { onScroll: checkNearEnd, onKeyDown, onPointerEnter };
}
