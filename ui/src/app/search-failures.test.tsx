// A search or page the core cannot answer: the user sees the failure with the core's message,
// nothing of the earlier results as if they answered the new search, and nothing of the failed
// search is remembered or recorded.

import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Asset, RecentSearch } from '../api/types';
import { changeLanguage } from '../i18n/i18n';
import { settle, startAppRoot } from '../testing/app-root-harness';
import { assets, folder, summary } from '../testing/fixtures';
import { renderApp } from '../testing/render-app';
import { RECENT_SEARCHES_STORAGE_KEY } from './recent-search-terms';

const library = { sourceFolders: [folder('l')], indexingSummary: summary({ discovered: 300, indexed: 300 }) };
const storedSearch: RecentSearch = {
  id: 'search-1',
  queryText: 'marble',
  searchType: 'text',
  referenceImagePath: null,
  resultCount: 4,
  lastUsedAt: '',
};

const TEXTS = {
  'zh-CN': { library: '素材库', text: '搜索失败', image: '以图搜图失败', imageButton: '以图搜图', reference: '参考图：' },
  'en-US': { library: 'Library', text: 'Search failed', image: 'Image search failed', imageButton: 'Search by image', reference: 'Reference image: ' },
} as const;

const cardIds = () => [...document.querySelectorAll<HTMLElement>('[data-asset-id]')].map((card) => card.dataset.assetId);
const storedTerms = () => JSON.parse(window.localStorage.getItem(RECENT_SEARCHES_STORAGE_KEY) ?? '[]');

async function openLibrary(locale: keyof typeof TEXTS, listing: unknown = assets(10, 'listed')) {
  const app = await renderApp(library, (bridge) =>
    bridge
      .on('library_list_assets', listing)
      .on('history_list_recent_searches', [storedSearch])
      .on('search_text', (args: Record<string, unknown>) => {
        if (args.query === 'oak') {
          return assets(3, 'oak');
        }
        throw 'text encoder failed: input too long';
      })
      .on('search_image', (args: Record<string, unknown>) => {
        if (args.imagePath === '/refs/arch.png') {
          return assets(2, 'similar');
        }
        throw 'failed to decode image /refs/notes.jpg';
      }),
  );
  await act(() => changeLanguage(locale));
  await app.openScreen(TEXTS[locale].library);
  return app;
}

describe('a failed first page', () => {
  it.each(['zh-CN', 'en-US'] as const)('of a text search shows the failure, not the earlier results (%s)', async (locale) => {
    const app = await openLibrary(locale);
    expect(cardIds()).toHaveLength(10);
    await app.user.type(screen.getByRole('searchbox'), 'tiles');
    await settle(240);

    expect(app.bridge.argsOf('search_text').map((args) => args?.query)).toEqual(['tiles']);
    expect(cardIds()).toEqual([]);
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent(TEXTS[locale].text);
    expect(alert).toHaveTextContent('text encoder failed: input too long');
    expect(app.bridge.countOf('history_record_recent_search')).toBe(0);
    expect(storedTerms()).toEqual(['marble']);

    // The user can search again at once; a search that works replaces the failure.
    expect(screen.getByRole('searchbox')).toBeEnabled();
    await app.user.clear(screen.getByRole('searchbox'));
    await app.user.type(screen.getByRole('searchbox'), 'oak');
    await settle(240);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(cardIds()).toEqual(['oak-0', 'oak-1', 'oak-2']);
    expect(app.bridge.argsOf('history_record_recent_search')).toEqual([
      { queryText: 'oak', searchType: 'text', resultCount: 3 },
    ]);
  });

  it.each(['zh-CN', 'en-US'] as const)('of an image search shows the failure and names no reference (%s)', async (locale) => {
    const app = await openLibrary(locale);
    app.bridge.openAnswers.push('/refs/arch.png', '/refs/notes.jpg');
    await app.user.click(screen.getByRole('button', { name: TEXTS[locale].imageButton }));
    await settle();
    expect(screen.getByText(`${TEXTS[locale].reference}arch.png`)).toBeInTheDocument();
    expect(cardIds()).toEqual(['similar-0', 'similar-1']);
    const listings = app.bridge.countOf('library_list_assets');

    await app.user.click(screen.getByRole('button', { name: TEXTS[locale].imageButton }));
    await settle();
    expect(cardIds()).toEqual([]);
    const alert = screen.getByRole('alert');
    expect(alert).toHaveTextContent(TEXTS[locale].image);
    expect(alert).toHaveTextContent('failed to decode image /refs/notes.jpg');
    expect(screen.queryByText(/arch\.png|notes\.jpg/, { selector: ':not([role=alert] *)' })).not.toBeInTheDocument();
    // Only the image search that worked is in the history; the listing does not cover the failure.
    expect(app.bridge.argsOf('history_record_recent_search')).toEqual([
      { searchType: 'image', referenceImagePath: '/refs/arch.png', resultCount: 2 },
    ]);
    await settle(1000);
    expect(app.bridge.countOf('library_list_assets')).toBe(listings);
    expect(screen.getByRole('button', { name: TEXTS[locale].imageButton })).toBeEnabled();
    expect(screen.getByRole('searchbox')).toBeEnabled();
  });
});

describe('a failed further page', () => {
  const pagedCore = (failures: number) => {
    let failed = 0;
    return (args: Record<string, unknown>): Asset[] => {
      const offset = Number(args.offset);
      if (offset > 0 && failed < failures) {
        failed += 1;
        throw 'disk I/O error';
      }
      return assets(300, 'row').slice(offset, offset + Number(args.limit));
    };
  };

  it('keeps the results shown and asks again only when the user says so', async () => {
    const app = await startAppRoot(library, (bridge) => bridge.on('library_list_assets', pagedCore(1)));
    await expect(app.run(() => app.actions().loadMore())).rejects.toBe('disk I/O error');
    expect(app.state()).toMatchObject({ pageFailure: 'disk I/O error', hasMoreAssets: true, loadingMore: false });
    expect(app.state().assets).toHaveLength(120);
    // Scrolling on asks nothing: a failing page is not asked for again and again.
    const asked = app.bridge.countOf('library_list_assets');
    await app.run(() => app.actions().loadMore());
    expect(app.bridge.countOf('library_list_assets')).toBe(asked);

    await app.run(() => app.actions().retryPage());
    expect(app.bridge.argsOf('library_list_assets').at(-1)).toEqual({ limit: 120, offset: 120 });
    expect(app.state().pageFailure).toBeNull();
    expect(app.state().assets).toHaveLength(240);
  });

  it.each([
    ['zh-CN', '无法加载更多结果：disk I/O error', '重试'],
    ['en-US', 'Could not load more results: disk I/O error', 'Try again'],
  ] as const)('shows its message after the results, with a button to try again (%s)', async (locale, line, retry) => {
    const app = await openLibrary(locale, pagedCore(1));
    const results = document.querySelector<HTMLElement>('.library-results')!;
    // jsdom lays nothing out: every scroll is at the end.
    for (let step = 0; step < 3; step += 1) {
      fireEvent.scroll(results);
      await settle();
    }
    expect(screen.getByRole('alert')).toHaveTextContent(line);
    expect(cardIds()).toHaveLength(120);
    await app.user.click(screen.getByRole('button', { name: retry }));
    await settle();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    fireEvent.scroll(results);
    await settle();
    expect(cardIds()).toHaveLength(216);
  });
});
