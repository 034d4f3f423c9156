// One asset with two locations appears twice in a listing, in the recent assets and in the error
// list; two image searches of one file name give the same term twice. Every list must show
// exactly what it holds after such data changes.

import { act, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Asset, ErrorItem, RecentSearch } from '../api/types';
import { settle } from '../testing/app-root-harness';
import type { FakeBridge } from '../testing/fake-bridge';
import { asset, errorItem, folder, summary } from '../testing/fixtures';
import { renderApp } from '../testing/render-app';

interface CoreAnswers {
  assets: Asset[];
  errors: ErrorItem[];
  searches: RecentSearch[];
}

const imageSearch = (file: string): RecentSearch => ({
  id: `search-${file}`,
  queryText: null,
  searchType: 'image',
  referenceImagePath: `/refs/${file}`,
  resultCount: 1,
  lastUsedAt: '',
});

const before: CoreAnswers = {
  assets: [asset('copy'), asset('copy'), asset('y')],
  errors: [errorItem('e1', { path: '/p/one.jpg' }), errorItem('e1', { path: '/p/one.jpg' }), errorItem('e2', { path: '/p/two.jpg' })],
  searches: [imageSearch('arch.png'), imageSearch('arch.png'), imageSearch('sofa.png')],
};
const after: CoreAnswers = {
  assets: [asset('y'), asset('z')],
  errors: [errorItem('e2', { path: '/p/two.jpg' }), errorItem('e3', { path: '/p/three.jpg' })],
  searches: [imageSearch('sofa.png'), imageSearch('lamp.png')],
};

function answer(bridge: FakeBridge, answers: CoreAnswers): void {
  bridge
    .on('library_list_assets', answers.assets)
    .on('errors_list', answers.errors)
    .on('history_list_recent_searches', answers.searches)
    .on(
      'history_list_recent_asset_views',
      answers.assets.map((item) => ({ asset: item, source: 'library', viewedAt: '' })),
    );
}

/**
 * The page with the first answers on the screen `label`, then a finished scan after which the
 * core answers the second.
 */
async function startThenChange(label: string) {
  const app = await renderApp(
    { sourceFolders: [folder('l')], indexingSummary: summary({ discovered: 3, indexed: 3 }) },
    (bridge) => answer(bridge, before),
  );
  await app.openScreen(label);
  answer(app.bridge, after);
  act(() =>
    app.bridge.emit('indexing://progress', {
      type: 'scan_completed',
      sourceFolders: [folder('l')],
      indexingSummary: summary({ discovered: 3, indexed: 3 }),
    }),
  );
  await settle();
  return app;
}

const texts = (elements: HTMLElement[]) => elements.map((element) => element.textContent);

describe('lists whose items share an id', () => {
  it('the home screen shows the recent assets, terms and issues the core answered last', async () => {
    await startThenChange('首页');
    const recentAssets = document.querySelectorAll<HTMLElement>('.recent-asset-name');
    expect(texts([...recentAssets])).toEqual(['y.jpg', 'z.jpg']);
    const terms = document.querySelectorAll<HTMLElement>('.recent-term-text');
    expect(texts([...terms])).toEqual(['sofa.png', 'lamp.png']);
    const issues = document.querySelectorAll<HTMLElement>('.home-issue-path');
    expect(texts([...issues])).toEqual(['/p/two.jpg', '/p/three.jpg']);
  });

  it('the library grid shows the new cards only', async () => {
    await startThenChange('素材库');
    const cards = [...document.querySelectorAll<HTMLElement>('[data-asset-id]')];
    expect(cards.map((card) => card.dataset.assetId)).toEqual(['y', 'z']);
  });

  it('the error card lists as many rows as its title counts, each acting on its own item', async () => {
    const app = await startThenChange('设置');
    const card = screen.getByRole('region', { name: '2 个素材需要处理' });
    const rows = within(card).getAllByRole('listitem');
    expect(texts(rows.map((row) => row.querySelector<HTMLElement>('.error-row-path span')!))).toEqual([
      '/p/two.jpg',
      '/p/three.jpg',
    ]);
    app.bridge.on('errors_resolve', []);
    await app.user.click(within(rows[1]!).getByRole('button', { name: '忽略' }));
    await settle();
    expect(app.bridge.argsOf('errors_resolve')).toEqual([{ ids: ['e3'] }]);
  });
});
