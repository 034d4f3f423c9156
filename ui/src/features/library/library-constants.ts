// The library screen's fixed numbers.

/** Cards rendered first, and added per further batch. */
export const CARD_BATCH = 96;
/** Distance from the end of the results at which more cards or a further page are asked for. */
export const NEAR_END_PX = 720;
export const TYPING_DEBOUNCE_MS = 240;
/** How long the drawer takes to slide out before its column goes; also the reflow's length. */
export const DRAWER_CLOSE_MS = 220;
export const REFLOW_MS = 220;
export const MOTION_EASING = 'cubic-bezier(.2, 0, .2, 1)';
/** Cards whose tops lie this close count as one row. */
export const ROW_TOLERANCE_PX = 2;
/** A card that moved further than this changed rows; the reflow is then skipped. */
export const ROW_CHANGE_PX = 8;
export const ARROW_SCROLL_PX = 56;
export const PAGE_SCROLL_FRACTION = 0.85;
export const COPY_CONFIRMATION_MS = 1400;
/** What the search bar accepts as a dropped reference image. */
export const DROP_IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'tif', 'tiff'];
/** The model family named on every card. */
export const CARD_MODEL_LABEL = 'SigLIP2';

export function hasDropImageExtension(path: string): boolean {
  const dot = path.lastIndexOf('.');
  return dot >= 0 && DROP_IMAGE_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

/** The grid's narrowest column and its gap, as in the style sheet. */
export const CARD_MIN_WIDTH_PX = 190;
export const GRID_GAP_PX = 12;
/** Rows rendered beyond the visible part of the results, above and below. */
export const WINDOW_OVERSCAN_ROWS = 3;
