// The drawer's motion: which asset it shows, whether it is slid in, and the grid's reflow when
// its column comes or goes. The selection itself belongs to `AppRoot`; the drawer keeps its
// asset while it slides out so that the column does not empty before it is gone.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import type { AssetView } from '../../api/types';
import { animateGridReflow, takeGridSnapshot, type GridSnapshot } from './grid-reflow';
import { DRAWER_CLOSE_MS } from './library-constants';

const ignoreFailure = () => undefined;

export interface AssetDrawerOptions {
  selectedAsset: AssetView | null;
  resultsRef: RefObject<HTMLElement | null>;
  reducedMotion: boolean;
  onSelectAsset: (assetId: string) => Promise<void>;
  onCloseInspector: () => void;
}

export interface AssetDrawerMotion {
  /** The asset the drawer shows; its column exists while this is not null. */
  shownAsset: AssetView | null;
  /** The drawer is slid in. */
  drawerOpen: boolean;
  selectCard: (asset: AssetView) => void;
  closeDrawer: () => void;
}

export function useAssetDrawer({
  selectedAsset,
  resultsRef,
  reducedMotion,
  onSelectAsset,
  onCloseInspector,
}: AssetDrawerOptions): AssetDrawerMotion {
  const [drawerAsset, setDrawerAsset] = useState(selectedAsset);
  const [drawerOpen, setDrawerOpen] = useState(selectedAsset !== null);
  const [closing, setClosing] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const snapshot = useRef<GridSnapshot | null>(null);
  const animations = useRef<Animation[]>([]);
  const shownAsset = selectedAsset ?? drawerAsset;
  const latest = useRef({ reducedMotion, onSelectAsset, onCloseInspector, shownAsset, drawerAsset });
  latest.current = { reducedMotion, onSelectAsset, onCloseInspector, shownAsset, drawerAsset };

  const takeSnapshot = useCallback(() => {
    const container = resultsRef.current;
    if (container && !latest.current.reducedMotion) {
      snapshot.current = takeGridSnapshot(container);
    }
  }, [resultsRef]);

  const cancelClose = useCallback(() => {
    if (closeTimer.current !== null) {
      clearTimeout(closeTimer.current);
      closeTimer.current = null;
    }
    setClosing(false);
  }, []);

  const slideOut = useCallback((afterwards: () => void) => {
    if (closeTimer.current !== null) {
      clearTimeout(closeTimer.current);
    }
    setClosing(true);
    setDrawerOpen(false);
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      setClosing(false);
      afterwards();
    }, DRAWER_CLOSE_MS);
  }, []);

  const selectCard = useCallback(
    (asset: AssetView) => {
      const alreadyShown = latest.current.shownAsset !== null;
      cancelClose();
      if (alreadyShown) {
        setDrawerAsset(asset);
        setDrawerOpen(true);
      } else {
        // The column appears with the drawer hidden; it slides in two frames later.
        takeSnapshot();
        setDrawerAsset(asset);
        setDrawerOpen(false);
      }
      latest.current.onSelectAsset(asset.id).catch(ignoreFailure);
    },
    [cancelClose, takeSnapshot],
  );

  const closeDrawer = useCallback(() => {
    if (closeTimer.current !== null) {
      return;
    }
    slideOut(() => {
      takeSnapshot();
      setDrawerAsset(null);
      latest.current.onCloseInspector();
    });
  }, [slideOut, takeSnapshot]);

  // A selection changed elsewhere: a new search or a removal clears it, and the drawer then
  // slides out on its own.
  const previousSelection = useRef(selectedAsset);
  useEffect(() => {
    const previous = previousSelection.current;
    previousSelection.current = selectedAsset;
    if (selectedAsset !== null) {
      if (previous === null && closeTimer.current !== null) {
        cancelClose();
      }
      setDrawerAsset(selectedAsset);
      return;
    }
    if (previous !== null && latest.current.drawerAsset !== null && closeTimer.current === null) {
      slideOut(() => setDrawerAsset(null));
    }
  }, [selectedAsset, cancelClose, slideOut]);

  // Slide in on the second frame after the column appeared, so that the slide starts from the
  // drawer's hidden position.
  const columnShown = shownAsset !== null;
  useLayoutEffect(() => {
    if (!columnShown || drawerOpen || closing) {
      return undefined;
    }
    let second: number | null = null;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setDrawerOpen(true));
    });
    return () => {
      cancelAnimationFrame(first);
      if (second !== null) {
        cancelAnimationFrame(second);
      }
    };
  }, [columnShown, drawerOpen, closing]);

  // The render after a snapshot shows the grid at its new width: animate the change.
  useLayoutEffect(() => {
    const taken = snapshot.current;
    if (taken === null) {
      return;
    }
    snapshot.current = null;
    const container = resultsRef.current;
    if (container && !latest.current.reducedMotion) {
      animations.current = animateGridReflow(container, taken, animations.current);
    }
  });

  useEffect(() => {
    if (!columnShown) {
      return undefined;
    }
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        closeDrawer();
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [columnShown, closeDrawer]);

  useEffect(
    () => () => {
      if (closeTimer.current !== null) {
        clearTimeout(closeTimer.current);
      }
      for (const animation of animations.current) {
        animation.cancel();
      }
    },
    [],
  );

  return { shownAsset, drawerOpen, selectCard, closeDrawer };
}
