import { beforeEach, describe, expect, it } from 'vitest';
import { startI18n } from '../i18n/i18n';
import { asset } from '../testing/fixtures';
import { installFakeBridge, type FakeBridge } from '../testing/fake-bridge';
import { backendClient as client, withAssetUrls } from './backend-client';
import { subscribeBackendEvents } from './backend-events';
import type { BackendEvent } from './types';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
});

describe('commands and their argument objects', () => {
  const options = {
    priorityStrategy: 'Materials first',
    skipDuplicates: true,
    ignoreTinyImages: true,
    lowPowerMode: false,
  };
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
    ['getInitialState', () => client.getInitialState(), 'app_get_initial_state', undefined],
    ['chooseFolders', () => client.chooseFolders(['/a', '/b'], options), 'library_choose_folders',
      { paths: ['/a', '/b'], options }],
    ['listAssets defaults', () => client.listAssets(), 'library_list_assets', { limit: 120, offset: 0 }],
    ['listAssets', () => client.listAssets(5, 240), 'library_list_assets', { limit: 5, offset: 240 }],
    ['removeFolderIndex', () => client.removeFolderIndex('library-1'), 'library_remove_folder_index',
      { libraryId: 'library-1' }],
    ['cleanMissingAssets', () => client.cleanMissingAssets(), 'library_clean_missing_assets', undefined],
    ['relocateFolder', () => client.relocateFolder('library-1', '/new'), 'library_relocate_folder',
      { libraryId: 'library-1', newPath: '/new' }],
    ['rescanFolder', () => client.rescanFolder('library-1'), 'library_rescan_folder',
      { libraryId: 'library-1' }],
    ['listRecentSearches defaults', () => client.listRecentSearches(), 'history_list_recent_searches',
      { limit: 20 }],
    ['recordRecentSearch of an image', () =>
      client.recordRecentSearch({ searchType: 'image', referenceImagePath: '/p.png', resultCount: 3 }),
      'history_record_recent_search', { searchType: 'image', referenceImagePath: '/p.png', resultCount: 3 }],
    ['listRecentAssetViews defaults', () => client.listRecentAssetViews(),
      'history_list_recent_asset_views', { limit: 12 }],
    ['recordAssetView defaults', () => client.recordAssetView('asset-1'), 'history_record_asset_view',
      { assetId: 'asset-1', source: 'library' }],
    ['listErrors defaults', () => client.listErrors(), 'errors_list', { limit: 100 }],
    ['resolveErrors', () => client.resolveErrors(['e1']), 'errors_resolve', { ids: ['e1'] }],
    ['retryErrors', () => client.retryErrors(['job:x']), 'errors_retry', { ids: ['job:x'] }],
    ['removeErrorAssets', () => client.removeErrorAssets(['e1']), 'errors_remove_assets', { ids: ['e1'] }],
    ['startIndexing', () => client.startIndexing(['library-1']), 'indexing_start',
      { libraryIds: ['library-1'] }],
    ['pauseIndexing', () => client.pauseIndexing(), 'indexing_pause', undefined],
    ['resumeIndexing', () => client.resumeIndexing(), 'indexing_resume', undefined],
    ['embedMissingAssets', () => client.embedMissingAssets(), 'indexing_embed_missing', undefined],
    ['pauseEmbedding', () => client.pauseEmbedding(), 'indexing_embed_pause', undefined],
    ['resumeEmbedding', () => client.resumeEmbedding(), 'indexing_embed_resume', undefined],
    ['cancelEmbedding', () => client.cancelEmbedding(), 'indexing_embed_cancel', undefined],
    ['probeModelRuntime', () => client.probeModelRuntime(), 'models_probe_runtime', undefined],
    ['searchText defaults', () => client.searchText('  oak table '), 'search_text', {
      query: '  oak table ',
      filters: { kinds: [], tags: [] },
      limit: 120,
      offset: 0,
      options: { allowCloudRerank: false },
    }],
    ['searchText page', () => client.searchText('oak', 120, 240), 'search_text', {
      query: 'oak',
      filters: { kinds: [], tags: [] },
      limit: 120,
      offset: 240,
      options: { allowCloudRerank: false },
    }],
    ['searchImage defaults', () => client.searchImage('/ref.png'), 'search_image', {
      imagePath: '/ref.png',
      filters: { kinds: [], tags: [] },
      limit: 120,
      options: { scenario: 'default_image_search', allowCloudRerank: false },
    }],
    ['updateModelRuntime', () => client.updateModelRuntime({ selectedRuntimeProviderId: 'cuda' }),
      'settings_update_model_runtime', { update: { selectedRuntimeProviderId: 'cuda' } }],
    ['updateModelRoutes', () =>
      client.updateModelRoutes([{ scenario: 's', primaryProfileId: 'p', enabled: true }]),
      'settings_update_model_routes', { updates: [{ scenario: 's', primaryProfileId: 'p', enabled: true }] }],
    ['revealInFolder', () => client.revealInFolder('asset-1'), 'asset_reveal_in_folder',
      { assetId: 'asset-1' }],
    ['revealPath', () => client.revealPath('/home/dana'), 'app_reveal_path', { path: '/home/dana' }],
    ['copyAssetPath', () => client.copyAssetPath('asset-1', '/old/shown/path.jpg'), 'asset_copy_path',
      { assetId: 'asset-1' }],
  ];

  it.each(cases)('%s sends exactly its arguments', async (_name, call, command, args) => {
    bridge.on(command, () => (command === 'history_record_asset_view' ? null : []));
    await call();
    expect(bridge.calls).toEqual([{ command, args }]);
    // Keys that were not given stay absent rather than being sent as undefined or null.
    expect(JSON.stringify(bridge.calls[0]!.args)).toBe(JSON.stringify(args));
  });

  it('rejects with the command\'s error text', async () => {
    bridge.on('library_rescan_folder', () => {
      throw 'library not found: library-9';
    });
    await expect(client.rescanFolder('library-9')).rejects.toBe('library not found: library-9');
    await expect(client.getInitialState()).rejects.toBe('Command app_get_initial_state not found');
  });

  it('answers the path the core stores when copying, not the one shown', async () => {
    bridge.on('asset_copy_path', '/moved/now/path.jpg');
    await expect(client.copyAssetPath('asset-1', '/old/path.jpg')).resolves.toBe('/moved/now/path.jpg');
  });

  it('rejects every call outside the shell', async () => {
    delete window.quistal;
    await expect(client.listErrors()).rejects.toMatch(/not available/);
  });
});

describe('asset URLs', () => {
  it('adds a thumbnail URL only to assets with a thumbnail, and a local and a card-size URL to every asset', () => {
    const src = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;
    const plain = withAssetUrls(asset('a', { path: '/p/a b?.jpg' }), src);
    expect(plain.localImageUrl).toBe('asset://localhost/%2Fp%2Fa%20b%3F.jpg');
    expect(plain.cardImageUrl).toBe('asset://localhost/%2Fp%2Fa%20b%3F.jpg?size=320');
    expect('thumbnailUrl' in plain).toBe(false);
    const thumbed = withAssetUrls(asset('b', { thumbnailPath: '/t/b.jpg' }), src);
    expect(thumbed.thumbnailUrl).toBe('asset://localhost/%2Ft%2Fb.jpg');
  });

  it('are added to listings, searches and history entries', async () => {
    const answer = [asset('a', { thumbnailPath: '/t/a.jpg' }), asset('b')];
    bridge
      .on('library_list_assets', answer)
      .on('search_text', answer)
      .on('search_image', answer)
      .on('history_list_recent_asset_views', [{ asset: answer[0], source: 'library', viewedAt: 'x' }])
      .on('history_record_asset_view', { asset: answer[1], source: 'library', viewedAt: 'x' });
    for (const list of [
      await client.listAssets(),
      await client.searchText('oak'),
      await client.searchImage('/r.png'),
    ]) {
      expect(list.map((a) => [a.thumbnailUrl, a.localImageUrl, a.cardImageUrl])).toEqual([
        [bridge.fileSrc('/t/a.jpg'), bridge.fileSrc(answer[0]!.path), `${bridge.fileSrc(answer[0]!.path)}?size=320`],
        [undefined, bridge.fileSrc(answer[1]!.path), `${bridge.fileSrc(answer[1]!.path)}?size=320`],
      ]);
    }
    const [view] = await client.listRecentAssetViews();
    expect(view!.asset.thumbnailUrl).toBe(bridge.fileSrc('/t/a.jpg'));
    const recorded = await client.recordAssetView('b');
    expect(recorded!.asset.localImageUrl).toBe(bridge.fileSrc(answer[1]!.path));
  });

  it('are not invented for an asset view the core did not record', async () => {
    bridge.on('history_record_asset_view', null);
    await expect(client.recordAssetView('gone')).resolves.toBeNull();
  });
});

describe('pickers', () => {
  it('asks for several folders and answers a list, empty on cancel', async () => {
    bridge.openAnswers.push(null, '/one', ['/a', '/b']);
    await expect(client.openFolderDialog()).resolves.toEqual([]);
    await expect(client.openFolderDialog()).resolves.toEqual(['/one']);
    await expect(client.openFolderDialog()).resolves.toEqual(['/a', '/b']);
    expect(bridge.openRequests[0]).toEqual({
      title: '选择要索引的文件夹',
      directory: true,
      multiple: true,
      filters: [],
    });
  });

  it('asks for one folder and answers it, or null on cancel', async () => {
    bridge.openAnswers.push('/moved', null);
    await expect(client.openSingleFolderDialog()).resolves.toBe('/moved');
    await expect(client.openSingleFolderDialog()).resolves.toBeNull();
    expect(bridge.openRequests[0]).toMatchObject({ directory: true, multiple: false });
  });

  it('asks for one image with the image filter, titled in the current language', async () => {
    await startI18n('en-US');
    bridge.openAnswers.push('/ref.webp', null);
    await expect(client.openImageSearchDialog()).resolves.toBe('/ref.webp');
    await expect(client.openImageSearchDialog()).resolves.toBeNull();
    expect(bridge.openRequests[0]).toEqual({
      title: 'Choose an image to search with',
      directory: false,
      multiple: false,
      filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'tif', 'tiff'] }],
    });
  });
});

describe('confirmations and notices', () => {
  it('runs the action only after the user answered yes', async () => {
    bridge.on('library_remove_folder_index', { sourceFolders: [], indexingSummary: {} });
    bridge.confirmAnswer = false;
    await expect(
      client.confirmThen('remove?', () => client.removeFolderIndex('library-1')),
    ).resolves.toBeUndefined();
    expect(bridge.calls).toEqual([]);
    bridge.confirmAnswer = true;
    await client.confirmThen('remove?', () => client.removeFolderIndex('library-1'));
    expect(bridge.commands()).toEqual(['library_remove_folder_index']);
    expect(bridge.confirmRequests[0]).toEqual({
      message: 'remove?',
      options: { title: 'Quistal', kind: 'warning' },
    });
  });

  it('counts only a true answer as yes', async () => {
    // A confirmation implementation that answers a non-boolean must not pass for consent.
    bridge.dialog.confirm = () => Promise.resolve('yes' as unknown as boolean);
    await expect(client.confirm('sure?')).resolves.toBe(false);
  });

  it('shows notices through the native message dialog', async () => {
    await client.notify('careful');
    expect(bridge.messages).toEqual([{ message: 'careful', options: { title: 'Quistal', kind: 'warning' } }]);
  });
});

describe('event subscription', () => {
  it('hands the payloads of the three channels to one handler until undone', async () => {
    const received: BackendEvent[] = [];
    const unsubscribe = subscribeBackendEvents((event) => received.push(event));
    await Promise.resolve();
    const job: BackendEvent = { type: 'job_error', jobId: 'scan', assetId: null, error: 'boom' };
    const progress: BackendEvent = { type: 'thumbnail_progress', completed: 3, failed: 0 };
    bridge.emit('indexing://progress', progress);
    bridge.emit('indexing://error', job);
    bridge.emit('library://changed', { type: 'other' });
    bridge.emit('settings://model-profile-changed', { type: 'unheard' });
    expect(received).toEqual([progress, job, { type: 'other' }]);
    unsubscribe();
    bridge.emit('indexing://progress', progress);
    expect(received).toHaveLength(3);
    expect(bridge.listenerCount('indexing://progress')).toBe(0);
  });

  it('undoes listeners that were still being set up', async () => {
    const unsubscribe = subscribeBackendEvents(() => undefined);
    unsubscribe();
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.listenerCount('indexing://progress')).toBe(0);
    expect(bridge.listenerCount('indexing://error')).toBe(0);
    expect(bridge.listenerCount('library://changed')).toBe(0);
  });
});
