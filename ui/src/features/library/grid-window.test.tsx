// The grid renders only the rows near the visible part of the results, with spacers standing
// for the others. jsdom lays nothing out, so the sizes the engine would give are set here: a
// grid 1000 px wide (five columns), cards 238 px high (rows every 250 px), results 800 px high.

import { act, fireEvent } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Asset } from '../../api/types';
import { settle } from '../../testing/app-root-harness';
import { assets, folder, summary } from '../../testing/fixtures';
import { renderApp } from '../../testing/render-app';

function layOutGrid() {
  vi.spyOn(Element.prototype, 'clientWidth', 'get').mockImplementation(function (this: Element) {
    return this.classList.contains('asset-grid') ? 1000 : 0;
  });
  vi.spyOn(Element.prototype, 'clientHeight', 'get').mockImplementation(function (this: Element) {
    return this.classList.contains('library-results') ? 800 : 0;
  });
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const results = document.querySelector('.library-results');
    // The frame scrolls with the content; every card is as high as the others.
    const top = this.classList.contains('asset-grid-frame') ? -(results?.scrollTop ?? 0) : 0;
    const height = this.hasAttribute('data-asset-id') ? 238 : 0;
    return DOMRect.fromRect({ x: 0, y: top, width: 0, height });
  });
}

afterEach(() => {
  vi.restoreAllMocks();
});

const cardIds = () => [...document.querySelectorAll<HTMLElement>('[data-asset-id]')].map((card) => card.dataset.assetId);
const frame = () => document.querySelector<HTMLElement>('.asset-grid-frame')!;
const results = () => document.querySelector<HTMLElement>('.library-results')!;
const range = (from: number, to: number) => assets(to).slice(from).map((item) => item.id);

async function scrollTo(top: number) {
  results().scrollTop = top;
  fireEvent.scroll(results());
  await settle();
}

/** The library of a core whose 300 images are `rows()` at the time of each call. */
async function openLibrary(rows: () => Asset[]) {
  const app = await renderApp(
    { sourceFolders: [folder('l')], indexingSummary: summary({ discovered: 300, indexed: 300 }) },
    (bridge) =>
      bridge.on('library_list_assets', (args: Record<string, unknown>) =>
        rows().slice(Number(args.offset), Number(args.offset) + Number(args.limit)),
      ),
  );
  await app.openScreen('素材库');
  return app;
}

describe('the windowed grid', () => {
  it('renders the rows near the view, with spacers for the others, as it scrolls and pages', async () => {
    layOutGrid();
    const app = await openLibrary(() => assets(300));
    // 96 cards are 20 rows; the view shows rows 0 to 3, three more are rendered below.
    expect(cardIds()).toEqual(range(0, 35));
    expect(frame().style.paddingTop).toBe('0px');
    expect(frame().style.paddingBottom).toBe(`${(20 - 7) * 250}px`);

    // Nothing laid out scrolls, so every scroll is near the end: 192, 288, a page, 300 cards.
    for (let step = 0; step < 4; step += 1) {
      await scrollTo(0);
    }
    expect(app.bridge.argsOf('library_list_assets').at(-1)).toEqual({ limit: 120, offset: 120 });
    await scrollTo(0);
    await scrollTo(0);
    await scrollTo(5000);
    // Rows 20 to 23 are in view: rows 17 to 26 are rendered, of the 60 rows of 300 cards.
    expect(cardIds()).toEqual(range(85, 135));
    expect(frame().style.paddingTop).toBe(`${17 * 250}px`);
    expect(frame().style.paddingBottom).toBe(`${(60 - 27) * 250}px`);
  });

  it('keeps the cards in view and the scroll position when a finished scan loads the list again', async () => {
    layOutGrid();
    let held = assets(300);
    const app = await openLibrary(() => held);
    for (let step = 0; step < 6; step += 1) {
      await scrollTo(0);
    }
    await scrollTo(5000);
    expect(cardIds()).toEqual(range(85, 135));

    // The rescan renamed one of the cards in view and changed nothing else.
    held = held.map((item) => (item.id === 'asset-100' ? { ...item, fileName: 'renamed.jpg' } : item));
    act(() =>
      app.bridge.emit('indexing://progress', {
        type: 'scan_completed',
        sourceFolders: [folder('l')],
        indexingSummary: summary({ discovered: 300, indexed: 300 }),
      }),
    );
    await settle();
    expect(results().scrollTop).toBe(5000);
    expect(cardIds()).toEqual(range(85, 135));
    expect(frame().style.paddingTop).toBe(`${17 * 250}px`);
    expect(document.querySelector('[data-asset-id="asset-100"]')).toHaveAccessibleName('renamed.jpg');
  });

  it('hands the focus to the results when the focused card leaves the rendered rows', async () => {
    layOutGrid();
    await renderApp(
      { sourceFolders: [folder('l')], indexingSummary: summary({ discovered: 96, indexed: 96 }) },
      (bridge) => bridge.on('library_list_assets', assets(96)),
    ).then((app) => app.openScreen('素材库'));
    document.querySelector<HTMLElement>('[data-asset-id="asset-3"]')!.focus();
    await scrollTo(2000);
    expect(cardIds()).not.toContain('asset-3');
    expect(document.activeElement).toBe(results());
  });
});
