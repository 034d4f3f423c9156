import { act } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { settle, startAppRoot } from '../testing/app-root-harness';
import { deferred } from '../testing/fake-bridge';
import {
  asset,
  assets,
  databaseStatus,
  errorItem,
  folder,
  initialState,
  runSummary,
  runtimeStatus,
  summary,
} from '../testing/fixtures';
import type { Asset } from '../api/types';
import { RECENT_SEARCHES_STORAGE_KEY } from './recent-search-terms';

const discovered = (count: number) => ({ indexingSummary: summary({ discovered: count, indexed: count }) });

describe('start-up load', () => {
  it('applies the initial state, then probes, lists and refreshes the history', async () => {
    const app = await startAppRoot(
      {
        sourceFolders: [folder('library-1')],
        ...discovered(3),
        selectedDefaultProfileId: 'nomic_v15',
        selectedRuntimeProviderId: 'cuda',
      },
      (bridge) =>
        bridge
          .on('library_list_assets', assets(3))
          .on('models_probe_runtime', runtimeStatus(true))
          .on('history_list_recent_searches', [
            { id: 's', queryText: 'oak', searchType: 'text', referenceImagePath: null, resultCount: 1, lastUsedAt: '' },
          ]),
    );
    const state = app.state();
    expect(state.initialStateLoaded).toBe(true);
    expect(state.folders.map((f) => f.id)).toEqual(['library-1']);
    expect(state.databaseStatus).toEqual(databaseStatus);
    expect([state.selectedProfileId, state.selectedProviderId]).toEqual(['nomic_v15', 'cuda']);
    expect(state.runtimeStatus?.available).toBe(true);
    expect(state.assets).toHaveLength(3);
    expect(state.hasMoreAssets).toBe(false);
    expect(state.recentSearchTerms).toEqual(['oak']);
    expect(app.bridge.calls[0]).toEqual({ command: 'app_get_initial_state', args: undefined });
    expect(app.bridge.argsOf('history_list_recent_searches')).toEqual([{ limit: 6 }]);
    expect(app.bridge.argsOf('history_list_recent_asset_views')).toEqual([{ limit: 8 }]);
    expect(app.bridge.argsOf('errors_list')[0]).toEqual({ limit: 100 });
    expect(app.bridge.argsOf('library_list_assets')[0]).toEqual({ limit: 120, offset: 0 });
  });

  it('lists nothing and searches nothing while no image is discovered', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('library-1')] });
    await app.run(() => app.actions().textSearch('oak'));
    expect(app.bridge.countOf('library_list_assets')).toBe(0);
    expect(app.bridge.countOf('search_text')).toBe(0);
    expect(app.state().assets).toEqual([]);
    expect(app.state().searching).toBe(false);
  });

  it('stays unloaded after a failing first state, without onboarding, polling or runs', async () => {
    const app = await startAppRoot({}, (bridge) =>
      bridge.on('app_get_initial_state', () => {
        throw 'failed to open catalogue';
      }),
    );
    await settle(10_000);
    expect(app.state().initialStateLoaded).toBe(false);
    expect(app.state().onboardingOpen).toBe(false);
    expect(app.bridge.commands()).toEqual(['app_get_initial_state']);
  });

  it('drops answers that arrive after the root is gone', async () => {
    const answer = deferred<unknown>();
    const app = await startAppRoot({}, (bridge) => bridge.on('app_get_initial_state', () => answer.promise));
    app.unmount();
    answer.resolve(initialState({ ...discovered(5) }));
    await settle(5000);
    expect(app.bridge.commands()).toEqual(['app_get_initial_state']);
  });

  it('opens the onboarding dialog once for a first start without folders', async () => {
    const app = await startAppRoot();
    expect(app.state().onboardingOpen).toBe(true);
    expect(app.state().onboardingStep).toBe(1);
    act(() => app.actions().closeOnboarding());
    act(() => app.actions().navigate('settings'));
    act(() => app.actions().navigate('home'));
    await settle(5000);
    expect(app.state().onboardingOpen).toBe(false);
  });

  it('does not open the onboarding dialog when folders exist', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('library-1')] });
    expect(app.state().onboardingOpen).toBe(false);
  });

  it('starts with the recent search terms kept in local storage', async () => {
    window.localStorage.setItem(RECENT_SEARCHES_STORAGE_KEY, '["marble"," oak "]');
    const app = await startAppRoot({}, (bridge) =>
      bridge.on('history_list_recent_searches', () => new Promise(() => undefined)),
    );
    expect(app.state().recentSearchTerms).toEqual(['marble', 'oak']);
  });
});

describe('searching', () => {
  it('marks more results only for a full page of 120', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(500) });
    app.bridge.on('search_text', assets(120));
    await app.run(() => app.actions().textSearch('oak'));
    expect(app.state().hasMoreAssets).toBe(true);
    app.bridge.on('search_text', assets(119));
    await app.run(() => app.actions().textSearch('oak table'));
    expect(app.state().hasMoreAssets).toBe(false);
    expect(app.state().assets).toHaveLength(119);
  });

  it('sends the trimmed query, records it, and remembers the term once its results come', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    const answer = deferred<Asset[]>();
    const recorded = deferred<unknown>();
    app.bridge.on('search_text', () => answer.promise).on('history_record_recent_search', () => recorded.promise);
    act(() => app.actions().textSearch('  Oak table '));
    expect(app.state().searching).toBe(true);
    expect(app.state().recentSearchTerms).toEqual([]);
    answer.resolve(assets(2));
    await settle();
    // Remembered with the results, before the history of the core replaces the terms.
    expect(JSON.parse(window.localStorage.getItem(RECENT_SEARCHES_STORAGE_KEY)!)).toEqual(['Oak table']);
    expect(app.bridge.argsOf('search_text')).toEqual([
      { query: 'Oak table', filters: { kinds: [], tags: [] }, limit: 120, offset: 0, options: { allowCloudRerank: false } },
    ]);
    expect(app.bridge.argsOf('history_record_recent_search')).toEqual([
      { queryText: 'Oak table', searchType: 'text', resultCount: 2 },
    ]);
    recorded.resolve(null);
    await settle();
    expect(app.state().query).toBe('  Oak table ');
    expect(app.state().searching).toBe(false);
  });

  it('drops the answer of a superseded search', async () => {
    const slow = deferred<Asset[]>();
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    app.bridge.on('search_text', (args: Record<string, unknown>) =>
      args.query === 'first' ? slow.promise : [asset('second-hit')],
    );
    await app.run(() => app.actions().textSearch('first'));
    await app.run(() => app.actions().textSearch('second'));
    slow.resolve([asset('first-hit')]);
    await settle();
    expect(app.state().assets.map((a) => a.id)).toEqual(['second-hit']);
    expect(app.state().searching).toBe(false);
    expect(app.bridge.argsOf('history_record_recent_search')).toEqual([
      { queryText: 'second', searchType: 'text', resultCount: 1 },
    ]);
  });

  it('from the home screen shows the library at once and searches a frame later', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    app.bridge.clearCalls();
    app.bridge.on('search_text', assets(4));
    act(() => {
      void app.actions().homeTextSearch('  linen sofa ');
    });
    expect(app.state()).toMatchObject({
      screen: 'library',
      query: 'linen sofa',
      assets: [],
      searching: true,
    });
    expect(app.bridge.countOf('search_text')).toBe(0);
    await settle(20);
    expect(app.bridge.argsOf('search_text')[0]).toMatchObject({ query: 'linen sofa', offset: 0 });
    expect(app.state().assets).toHaveLength(4);
  });

  it('drops a deferred home search when a newer navigation came first', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    act(() => {
      void app.actions().homeTextSearch('first');
      void app.actions().homeTextSearch('second');
    });
    await settle(20);
    expect(app.bridge.argsOf('search_text').map((args) => args!.query)).toEqual(['second']);
  });
});

describe('paging', () => {
  it('sends the first page trimmed and later pages as typed, appending new assets only', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(500) });
    app.bridge.on('search_text', (args: Record<string, unknown>) =>
      args.offset === 0 ? assets(120) : [asset('asset-119'), ...assets(50, 'next')],
    );
    await app.run(() => app.actions().textSearch(' oak '));
    await app.run(() => app.actions().loadMore());
    expect(app.bridge.argsOf('search_text').map((a) => [a!.query, a!.offset])).toEqual([
      ['oak', 0],
      [' oak ', 120],
    ]);
    expect(app.state().assets).toHaveLength(170);
    expect(app.state().hasMoreAssets).toBe(false);
    expect(app.state().loadingMore).toBe(false);
  });

  it('pages the listing when no query is submitted, and not without more assets', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(500) }, (bridge) =>
      bridge.on('library_list_assets', (args: Record<string, unknown>) =>
        args.offset === 0 ? assets(120) : assets(10, 'tail'),
      ),
    );
    await app.run(() => app.actions().loadMore());
    expect(app.bridge.argsOf('library_list_assets').at(-1)).toEqual({ limit: 120, offset: 120 });
    expect(app.state().assets).toHaveLength(130);
    const calls = app.bridge.calls.length;
    await app.run(() => app.actions().loadMore());
    expect(app.bridge.calls.length).toBe(calls);
  });

  it('drops a page whose query changed while it loaded', async () => {
    const page = deferred<Asset[]>();
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(500) });
    app.bridge.on('search_text', (args: Record<string, unknown>) =>
      args.offset === 0 ? assets(120, String(args.query)) : page.promise,
    );
    await app.run(() => app.actions().textSearch('oak'));
    act(() => {
      void app.actions().loadMore();
    });
    await app.run(() => app.actions().textSearch('linen'));
    page.resolve(assets(120, 'oak-page-2'));
    await settle();
    expect(app.state().assets.every((a) => a.id.startsWith('linen'))).toBe(true);
    expect(app.state().assets).toHaveLength(120);
  });

  it('drops a page whose first page was loaded again meanwhile, leaving no gap', async () => {
    // A scan that finds files repeats the current search; a page requested before that would
    // otherwise continue the old list at an offset the new one does not have.
    const page = deferred<Asset[]>();
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(500) }, (bridge) =>
      bridge.on('library_list_assets', (args: Record<string, unknown>) =>
        args.offset === 0 ? assets(120) : page.promise,
      ),
    );
    act(() => {
      void app.actions().loadMore();
    });
    expect(app.state().loadingMore).toBe(true);
    app.bridge.on('app_get_initial_state', initialState({ sourceFolders: [folder('l')], ...discovered(600) }));
    app.bridge.emit('indexing://progress', {
      type: 'scan_completed',
      sourceFolders: [folder('l')],
      indexingSummary: summary({ discovered: 600, indexed: 500 }),
    });
    await settle();
    page.resolve(assets(120, 'stale'));
    await settle();
    expect(app.state().assets.map((a) => a.id)).toEqual(assets(120).map((a) => a.id));
    expect(app.state().loadingMore).toBe(false);
  });

  // A finished scan loads the list again while the user pages on: 600 rows, 480 held. The core
  // holds every answer until the test gives them, oldest first or newest first, and the page is
  // asked before or after the event; a scan that found files repeats the search as well.
  const rows600 = assets(600);
  const everyRow = rows600.map((row) => row.id);
  it.each([
    ['after', 'the same count', 'oldest first'],
    ['after', 'the same count', 'newest first'],
    ['before', 'the same count', 'oldest first'],
    ['before', 'the same count', 'newest first'],
    ['after', 'a new count', 'oldest first'],
    ['after', 'a new count', 'newest first'],
    ['before', 'a new count', 'oldest first'],
    ['before', 'a new count', 'newest first'],
  ])(
    'shows every row once when a page is asked %s a reload for %s and answered %s',
    async (pageAsked, count, order) => {
      const rowsAt = (args: Record<string, unknown>) =>
        rows600.slice(Number(args.offset), Number(args.offset) + Number(args.limit));
      const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(600) }, (bridge) =>
        bridge.on('library_list_assets', rowsAt),
      );
      for (let page = 0; page < 3; page += 1) {
        await app.run(() => app.actions().loadMore());
      }
      expect(app.state().answeredRows).toBe(480);

      const held: (() => void)[] = [];
      app.bridge.on(
        'library_list_assets',
        (args: Record<string, unknown>) =>
          new Promise((resolve) => held.push(() => resolve(rowsAt(args)))),
      );
      const askPage = () =>
        act(() => {
          void app.actions().loadMore();
        });
      if (pageAsked === 'before') {
        askPage();
      }
      act(() =>
        app.bridge.emit('indexing://progress', {
          type: 'scan_completed',
          sourceFolders: [folder('l')],
          indexingSummary: summary({ discovered: count === 'a new count' ? 601 : 600, indexed: 600 }),
        }),
      );
      await settle();
      if (pageAsked === 'after') {
        askPage();
      }
      while (held.length > 0) {
        (order === 'oldest first' ? held.shift()! : held.pop()!)();
        await settle();
      }

      app.bridge.on('library_list_assets', rowsAt);
      for (let page = 0; page < 6 && app.state().hasMoreAssets; page += 1) {
        await app.run(() => app.actions().loadMore());
      }
      expect(app.state().assets.map((a) => a.id)).toEqual(everyRow);
      expect(app.state().answeredRows).toBe(600);
    },
  );

  // One asset at two locations fills two rows of the core's listing. Here 150 photos lie in a
  // second folder as well, whose rows follow the first ones, and 60 more follow them.
  const rowsWithCopies: Asset[] = [
    ...assets(150, 'photo'),
    ...assets(150, 'photo'),
    ...assets(60, 'tail'),
  ];
  const distinctIds = [...new Set(rowsWithCopies.map((row) => row.id))];
  const pageOfRows = (args: Record<string, unknown>) =>
    rowsWithCopies.slice(Number(args.offset), Number(args.offset) + Number(args.limit));

  it.each([
    ['the listing', 'library_list_assets', ''],
    ['a text search', 'search_text', 'photo'],
  ])('pages %s by the rows answered, reaching every asset once', async (_, command, query) => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(360) }, (bridge) =>
      bridge.on('library_list_assets', pageOfRows).on('search_text', pageOfRows),
    );
    if (query !== '') {
      await app.run(() => app.actions().textSearch(query));
    }
    for (let page = 0; page < 8 && app.state().hasMoreAssets; page += 1) {
      await app.run(() => app.actions().loadMore());
    }
    const offsets = app.bridge.argsOf(command).map((args) => args!.offset);
    expect(offsets.slice(-4)).toEqual([0, 120, 240, 360]);
    expect(app.state().hasMoreAssets).toBe(false);
    expect(app.state().assets.map((a) => a.id)).toEqual(distinctIds);
  });

  it('never pages an image search', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(500) });
    app.bridge.on('search_image', assets(120));
    await app.run(() => app.actions().imageSearch('/refs/arch.PNG'));
    expect(app.state().hasMoreAssets).toBe(false);
    app.bridge.clearCalls();
    await app.run(() => app.actions().loadMore());
    expect(app.bridge.calls).toEqual([]);
  });
});

describe('the place kept across reloads', () => {
  // 600 rows, 480 of them paged in; then the core changes (a new image first, one renamed) and
  // something loads the list again.
  const before = assets(600);
  const after = [asset('new'), ...before.map((row) => (row.id === 'asset-200' ? { ...row, fileName: 'renamed.jpg' } : row))];
  const rowsOf = (rows: Asset[]) => (args: Record<string, unknown>) =>
    rows.slice(Number(args.offset), Number(args.offset) + Number(args.limit));
  const finishedScan = (discovered: number) => ({
    type: 'scan_completed',
    sourceFolders: [folder('l')],
    indexingSummary: summary({ discovered, indexed: discovered }),
  });
  type Reload = (app: Awaited<ReturnType<typeof startAppRoot>>) => Promise<unknown>;
  const reloads: [string, Reload][] = [
    ['a scan that changed nothing', async (app) => act(() => app.bridge.emit('indexing://progress', finishedScan(600)))],
    ['a scan that found files', async (app) => act(() => app.bridge.emit('indexing://progress', finishedScan(601)))],
    [
      'the end of an embedding run',
      async (app) =>
        act(() =>
          app.bridge.emit('indexing://progress', {
            type: 'embedding_completed',
            summary: runSummary({ status: 'completed' }),
          }),
        ),
    ],
    ['removing another folder', (app) => app.run(() => app.actions().removeFolder('other'))],
  ];

  it.each(reloads)('%s reads again as many rows as were paged in, current, and pages on after them', async (_, reload) => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(600) }, (bridge) =>
      bridge.on('library_list_assets', rowsOf(before)).on('library_remove_folder_index', {
        sourceFolders: [folder('l')],
        indexingSummary: summary({ discovered: 600, indexed: 600 }),
      }),
    );
    for (let page = 0; page < 3; page += 1) {
      await app.run(() => app.actions().loadMore());
    }
    app.bridge.on('library_list_assets', rowsOf(after));
    app.bridge.clearCalls();
    await reload(app);
    await settle();
    // The first page, then the rest of the rows paged in, in one call; nothing beyond them.
    const reads = app.bridge.argsOf('library_list_assets').map((args) => [Number(args!.offset), Number(args!.limit)]);
    expect(reads.at(-1)).toEqual([120, 360]);
    expect(Math.max(...reads.map(([offset, limit]) => offset! + limit!))).toBe(480);
    expect(app.state().assets.map((a) => a.id)).toEqual(after.slice(0, 480).map((a) => a.id));
    expect(app.state().assets[201]!.fileName).toBe('renamed.jpg');
    expect([app.state().answeredRows, app.state().hasMoreAssets]).toEqual([480, true]);
    await app.run(() => app.actions().loadMore());
    expect(app.bridge.argsOf('library_list_assets').at(-1)).toEqual({ limit: 120, offset: 480 });
    expect(app.state().assets).toHaveLength(600);
  });

  it('repeats a text search as far as it was paged, recording the count of its first page', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(600) }, (bridge) =>
      bridge.on('search_text', rowsOf(before)),
    );
    await app.run(() => app.actions().textSearch('oak'));
    await app.run(() => app.actions().loadMore());
    app.bridge.on('search_text', rowsOf(after));
    app.bridge.clearCalls();
    act(() => app.bridge.emit('indexing://progress', finishedScan(601)));
    await settle();
    expect(app.state().assets.map((a) => a.id)).toEqual(after.slice(0, 240).map((a) => a.id));
    expect(app.state().query).toBe('oak');
    expect(app.bridge.argsOf('history_record_recent_search')).toEqual([
      { queryText: 'oak', searchType: 'text', resultCount: 120 },
    ]);

    // A new search, even of the same words, starts again from its first page.
    app.bridge.clearCalls();
    await app.run(() => app.actions().textSearch('oak'));
    expect(app.bridge.argsOf('search_text').map((args) => args!.offset)).toEqual([0]);
    expect(app.state().assets).toHaveLength(120);
  });
});

describe('image search', () => {
  it('searches with an image, records it, and clears the text query', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    app.bridge.on('search_image', assets(3));
    await app.run(() => app.actions().textSearch('oak'));
    await app.run(() => app.actions().imageSearch('/refs/arch.jpeg'));
    expect(app.bridge.argsOf('search_image')).toEqual([
      {
        imagePath: '/refs/arch.jpeg',
        filters: { kinds: [], tags: [] },
        limit: 120,
        options: { scenario: 'default_image_search', allowCloudRerank: false },
      },
    ]);
    expect(app.bridge.argsOf('history_record_recent_search').at(-1)).toEqual({
      searchType: 'image',
      referenceImagePath: '/refs/arch.jpeg',
      resultCount: 3,
    });
    expect(app.state()).toMatchObject({ query: '', submittedQuery: '', imageSearchPath: '/refs/arch.jpeg', searching: false });
    expect(app.state().assets).toHaveLength(3);
  });

  it('ignores a file without an image extension', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    app.bridge.clearCalls();
    await app.run(() => app.actions().imageSearch('/refs/photo.heic'));
    await app.run(() => app.actions().dropImageSearch(['/refs/photo.heic', '/refs/notes.txt']));
    expect(app.bridge.calls).toEqual([]);
    expect(app.state().imageSearchPath).toBeNull();
  });

  it('stops searching when the image search fails', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    app.bridge.on('search_image', () => {
      throw 'image encoder failed';
    });
    await expect(app.run(() => app.actions().imageSearch('/refs/a.png'))).rejects.toBe('image encoder failed');
    expect(app.state().searching).toBe(false);
  });

  it('shows the listing again when the image search is cleared', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) }, (bridge) =>
      bridge.on('library_list_assets', assets(5)),
    );
    app.bridge.on('search_image', assets(1, 'hit'));
    await app.run(() => app.actions().imageSearch('/refs/a.png'));
    await app.run(() => app.actions().clearImageSearch());
    expect(app.state().imageSearchPath).toBeNull();
    expect(app.state().assets.map((a) => a.id)).toEqual(assets(5).map((a) => a.id));
  });

  it('from the home screen opens the picker, then the library, then searches', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(10) });
    app.bridge.openAnswers.push('/refs/arch.webp');
    app.bridge.on('search_image', assets(2));
    let done = false;
    act(() => {
      void app.actions().homeImageSearch().then(() => {
        done = true;
      });
    });
    await settle();
    expect(app.state()).toMatchObject({ screen: 'library', searching: true, assets: [] });
    expect(app.bridge.countOf('search_image')).toBe(0);
    await settle(20);
    expect(app.bridge.countOf('search_image')).toBe(1);
    expect(app.state().assets).toHaveLength(2);
    expect(done).toBe(true);
  });
});

describe('folders', () => {
  it('adds chosen folders with the indexing options and clears the results', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('held', { path: '/home/dana/Projects' })], ...discovered(10) });
    app.bridge.openAnswers.push(['/home/dana/Materials']);
    app.bridge.on('library_choose_folders', [
      folder('held', { path: '/home/dana/Projects' }),
      folder('new', { path: '/home/dana/Materials', status: 'queued' }),
    ]);
    await app.run(() => app.actions().addFolders());
    expect(app.bridge.argsOf('library_choose_folders')).toEqual([
      {
        paths: ['/home/dana/Projects', '/home/dana/Materials'],
        options: { priorityStrategy: 'Recent projects first', skipDuplicates: true, ignoreTinyImages: true, lowPowerMode: false },
      },
    ]);
    expect(app.state().newlyAddedFolderIds).toEqual(['new']);
    expect(app.state().assets).toEqual([]);
    expect(app.bridge.messages).toEqual([]);
  });

  it('refuses a folder inside an added one with a notice, and a repeated one silently', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('held', { path: '/home/dana/Projects' })] });
    app.bridge.openAnswers.push(['/home/dana/Projects/Kitchen'], ['/home/dana/Projects/']);
    await app.run(() => app.actions().addFolders());
    expect(app.bridge.messages.map((m) => m.message)).toEqual([
      '这个文件夹已经包含在已添加的文件夹中，或包含已添加的文件夹。为避免重复索引，只保留其中一个层级。',
    ]);
    await app.run(() => app.actions().addFolders());
    expect(app.bridge.messages).toHaveLength(1);
    expect(app.bridge.countOf('library_choose_folders')).toBe(0);
  });

  it('shows the notice when the core adds none of the chosen folders', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('held', { path: '/a' })] });
    app.bridge.openAnswers.push(['/b']);
    app.bridge.on('library_choose_folders', [folder('held', { path: '/a' })]);
    await app.run(() => app.actions().addFolders());
    expect(app.bridge.messages).toHaveLength(1);
    expect(app.state().newlyAddedFolderIds).toEqual([]);
  });

  it('goes through the onboarding steps and starts indexing the new folders', async () => {
    const app = await startAppRoot({}, (bridge) =>
      bridge
        .on('library_choose_folders', [folder('new', { path: '/a', status: 'queued' })])
        .on('indexing_start', {
          sourceFolders: [folder('new', { path: '/a', status: 'indexing', sizeLabel: 'Scanning' })],
          indexingSummary: summary(),
        }),
    );
    app.bridge.openAnswers.push(['/a']);
    await app.run(() => app.actions().onboardingNext());
    expect(app.state().onboardingStep).toBe(1);
    await app.run(() => app.actions().onboardingNext());
    act(() => app.actions().changeIndexingOptions({ ...app.state().indexingOptions, priorityStrategy: 'Balanced' }));
    await app.run(() => app.actions().onboardingNext());
    expect(app.state().onboardingStep).toBe(3);
    act(() => app.actions().onboardingBack());
    expect(app.state().onboardingStep).toBe(2);
    await app.run(() => app.actions().onboardingNext());
    await app.run(() => app.actions().onboardingNext());
    expect(app.bridge.argsOf('library_choose_folders').at(-1)).toEqual({
      paths: ['/a'],
      options: { priorityStrategy: 'Balanced', skipDuplicates: true, ignoreTinyImages: true, lowPowerMode: false },
    });
    expect(app.bridge.argsOf('indexing_start')).toEqual([{ libraryIds: ['new'] }]);
    expect(app.state()).toMatchObject({ onboardingOpen: false, screen: 'home', newlyAddedFolderIds: [] });
    expect(app.state().folders[0]!.status).toBe('indexing');
  });

  it('without new folders indexes the queued ones and those with nothing discovered', async () => {
    const held = [
      folder('queued', { status: 'queued', discovered: 5 }),
      folder('empty', { status: 'ready', discovered: 0 }),
      folder('done', { status: 'ready', discovered: 9 }),
    ];
    const app = await startAppRoot({ sourceFolders: held }, (bridge) =>
      bridge
        .on('library_choose_folders', held)
        .on('indexing_start', { sourceFolders: held, indexingSummary: summary() }),
    );
    await app.run(() => app.actions().startIndexing());
    expect(app.bridge.argsOf('indexing_start')).toEqual([{ libraryIds: ['queued', 'empty'] }]);
  });

  it('finds a moved folder only when one was chosen', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('gone', { status: 'missing' })] }, (bridge) =>
      bridge.on('library_relocate_folder', { sourceFolders: [folder('gone', { path: '/new' })], indexingSummary: summary() }),
    );
    app.bridge.openAnswers.push(null, '/new');
    await app.run(() => app.actions().findFolder('gone'));
    expect(app.bridge.countOf('library_relocate_folder')).toBe(0);
    await app.run(() => app.actions().findFolder('gone'));
    expect(app.bridge.argsOf('library_relocate_folder')).toEqual([{ libraryId: 'gone', newPath: '/new' }]);
    expect(app.state().folders[0]!.path).toBe('/new');
  });
});

describe('errors and settings', () => {
  it('reprocessing shows the run at once and reads the state again', async () => {
    const items = [
      errorItem('job:embedding:a1', { stage: 'embedding_image', assetId: 'a1' }),
      errorItem('thumbnail:a2', { stage: 'thumbnail', errorKind: 'thumbnail_error' }),
      errorItem('error-3'),
    ];
    const app = await startAppRoot(
      { sourceFolders: [folder('l')], indexingSummary: summary({ discovered: 10, errors: 3, pending: 0 }) },
      (bridge) => bridge.on('errors_list', items),
    );
    const retry = deferred<unknown>();
    app.bridge.on('errors_retry', () => retry.promise);
    act(() => {
      void app.actions().reprocessErrors(['job:embedding:a1', 'thumbnail:a2']);
    });
    expect(app.state().errorItems.map((i) => i.id)).toEqual(['error-3']);
    expect(app.state().summary).toMatchObject({ errors: 1, pending: 1 });
    expect(app.state().embeddingBusy).toBe(true);
    expect(app.state().embeddingRun).toMatchObject({ status: 'running', modelProfileId: 'siglip2_base' });
    expect(app.bridge.argsOf('errors_retry')).toEqual([{ ids: ['job:embedding:a1', 'thumbnail:a2'] }]);
    await settle();
    app.bridge.clearCalls();
    app.bridge.on('errors_list', [errorItem('error-3')]);
    retry.resolve([errorItem('error-3')]);
    await settle();
    expect(app.bridge.commands().slice(0, 2).sort()).toEqual(['app_get_initial_state', 'errors_list']);
    expect(app.state().errorItems.map((i) => i.id)).toEqual(['error-3']);
  });

  it('ignoring errors takes the answer, then the state', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')] }, (bridge) =>
      bridge.on('errors_resolve', []),
    );
    app.bridge.on('app_get_initial_state', initialState({ sourceFolders: [folder('l'), folder('m')] }));
    await app.run(() => app.actions().ignoreErrors(['error-1']));
    expect(app.bridge.argsOf('errors_resolve')).toEqual([{ ids: ['error-1'] }]);
    expect(app.state().folders).toHaveLength(2);
  });

  it('choosing a profile sends only that key and probes the runtime again', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')] }, (bridge) =>
      bridge.on('settings_update_model_runtime', {
        selectedDefaultProfileId: 'nomic_v15',
        selectedRuntimeProviderId: 'cpu',
      }),
    );
    app.bridge.clearCalls();
    await app.run(() => app.actions().chooseProfile('nomic_v15'));
    expect(app.bridge.calls.slice(0, 2)).toEqual([
      { command: 'settings_update_model_runtime', args: { update: { selectedDefaultProfileId: 'nomic_v15' } } },
      { command: 'models_probe_runtime', args: undefined },
    ]);
    expect(app.state().selectedProfileId).toBe('nomic_v15');
  });

  it('removing a folder reloads the results, clears the selection and refreshes the history', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(3) }, (bridge) =>
      bridge.on('library_list_assets', assets(3)).on('library_remove_folder_index', {
        sourceFolders: [],
        indexingSummary: summary(),
      }),
    );
    await app.run(() => app.actions().selectAsset('asset-1'));
    app.bridge.clearCalls();
    await app.run(() => app.actions().removeFolder('l'));
    expect(app.bridge.commands()).toContain('library_list_assets');
    expect(app.bridge.commands()).toContain('history_list_recent_searches');
    expect(app.state().selectedAssetId).toBeNull();
    expect(app.state().folders).toEqual([]);
  });

  it('selecting an asset puts it first among the recent assets and records the view', async () => {
    const app = await startAppRoot({ sourceFolders: [folder('l')], ...discovered(3) }, (bridge) =>
      bridge
        .on('library_list_assets', assets(3))
        .on('history_list_recent_asset_views', () => new Promise(() => undefined)),
    );
    await app.run(() => {
      void app.actions().selectAsset('asset-2');
    });
    await app.run(() => {
      void app.actions().selectAsset('asset-0');
    });
    await app.run(() => {
      void app.actions().selectAsset('asset-2');
    });
    expect(app.state().recentAssets.map((a) => a.id)).toEqual(['asset-2', 'asset-0']);
    expect(app.bridge.argsOf('history_record_asset_view')[0]).toEqual({ assetId: 'asset-2', source: 'library' });
    expect(app.state().selectedAssetId).toBe('asset-2');
  });
});
