// `BackendClient`: one method per command the page uses, each with its fixed argument object,
// plus the three native pickers and the page's notices and confirmations. Every failure rejects
// with the command's error text. Assets gain the URLs through which the web view loads them.

import { translate } from '../i18n/i18n';
import { requireBridge, type MessageDialogOptions, type OpenDialogOptions } from './bridge';
import type {
  AddLibraryOptions,
  Asset,
  AssetView,
  EmbeddingIndexRunSummary,
  ErrorItem,
  IndexingRunState,
  IndexingSummary,
  InitialAppState,
  ModelRouteUpdate,
  ModelRuntimeSettings,
  ModelRuntimeSettingsUpdate,
  ModelRuntimeStatus,
  RecentAssetView,
  RecentSearch,
  RecentSearchRecord,
  ScenarioRoute,
  SourceFolder,
} from './types';

export const IMAGE_SEARCH_SCENARIO = 'default_image_search';
export const IMAGE_PICKER_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'tif', 'tiff'];

const NO_FILTERS = () => ({ kinds: [] as string[], tags: [] as string[] });

/** The longest side, in pixels, of the image a card gets while its thumbnail is pending: the thumbnail's. */
export const CARD_IMAGE_SIDE = 320;

/**
 * Adds `localImageUrl` and `cardImageUrl` to every asset and `thumbnailUrl` to those with a
 * thumbnail. A card must not load the original: the web view would decode it whole (a 5K PNG is
 * 59 MB decoded) for a few hundred pixels, so the core makes it at card size instead.
 */
export function withAssetUrls(asset: Asset, fileSrc: (path: string) => string): AssetView {
  const localImageUrl = fileSrc(asset.path);
  const view: AssetView = { ...asset, localImageUrl, cardImageUrl: `${localImageUrl}?size=${CARD_IMAGE_SIDE}` };
  if (asset.thumbnailPath !== null && asset.thumbnailPath !== undefined) {
    view.thumbnailUrl = fileSrc(asset.thumbnailPath);
  }
  return view;
}

/** What a card shows: the thumbnail, else the image at card size. */
export function cardImageUrlOf(asset: AssetView): string {
  return asset.thumbnailUrl || asset.cardImageUrl;
}

/** What a view that shows the image large shows: the thumbnail, else the original. */
export function largeImageUrlOf(asset: AssetView): string {
  return asset.thumbnailUrl || asset.localImageUrl;
}

async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = requireBridge();
  const answer = args === undefined ? bridge.invoke(command) : bridge.invoke(command, args);
  return (await answer) as T;
}

function addUrls(assets: Asset[]): AssetView[] {
  const { fileSrc } = requireBridge();
  return assets.map((asset) => withAssetUrls(asset, (path) => fileSrc(path)));
}

async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  const answer = await requireBridge().dialog.open(options);
  if (answer === null || answer === undefined) {
    return [];
  }
  return Array.isArray(answer) ? answer : [answer];
}

function dialogOptions(kind: MessageDialogOptions['kind']): MessageDialogOptions {
  return { title: translate('common:appName'), kind };
}

export const backendClient = {
  getInitialState: () => invoke<InitialAppState>('app_get_initial_state'),

  chooseFolders: (paths: string[], options: AddLibraryOptions) =>
    invoke<SourceFolder[]>('library_choose_folders', { paths, options }),

  listAssets: async (limit = 120, offset = 0) =>
    addUrls(await invoke<Asset[]>('library_list_assets', { limit, offset })),

  removeFolderIndex: (libraryId: string) =>
    invoke<IndexingRunState>('library_remove_folder_index', { libraryId }),

  cleanMissingAssets: () => invoke<IndexingRunState>('library_clean_missing_assets'),

  relocateFolder: (libraryId: string, newPath: string) =>
    invoke<IndexingRunState>('library_relocate_folder', { libraryId, newPath }),

  rescanFolder: (libraryId: string) =>
    invoke<IndexingRunState>('library_rescan_folder', { libraryId }),

  listRecentSearches: (limit = 20) =>
    invoke<RecentSearch[]>('history_list_recent_searches', { limit }),

  recordRecentSearch: (record: RecentSearchRecord) =>
    invoke<RecentSearch>('history_record_recent_search', { ...record }),

  listRecentAssetViews: async (limit = 12): Promise<RecentAssetView<AssetView>[]> => {
    const views = await invoke<RecentAssetView[]>('history_list_recent_asset_views', { limit });
    const { fileSrc } = requireBridge();
    return views.map((view) => ({ ...view, asset: withAssetUrls(view.asset, (p) => fileSrc(p)) }));
  },

  recordAssetView: async (
    assetId: string,
    source = 'library',
  ): Promise<RecentAssetView<AssetView> | null> => {
    const view = await invoke<RecentAssetView | null>('history_record_asset_view', {
      assetId,
      source,
    });
    if (view === null) {
      return null;
    }
    const { fileSrc } = requireBridge();
    return { ...view, asset: withAssetUrls(view.asset, (p) => fileSrc(p)) };
  },

  listErrors: (limit = 100) => invoke<ErrorItem[]>('errors_list', { limit }),

  resolveErrors: (ids: string[]) => invoke<ErrorItem[]>('errors_resolve', { ids }),

  retryErrors: (ids: string[]) => invoke<ErrorItem[]>('errors_retry', { ids }),

  removeErrorAssets: (ids: string[]) =>
    invoke<IndexingRunState>('errors_remove_assets', { ids }),

  startIndexing: (libraryIds: string[]) =>
    invoke<IndexingRunState>('indexing_start', { libraryIds }),

  pauseIndexing: () => invoke<IndexingSummary>('indexing_pause'),

  resumeIndexing: () => invoke<IndexingSummary>('indexing_resume'),

  embedMissingAssets: () => invoke<EmbeddingIndexRunSummary>('indexing_embed_missing'),

  pauseEmbedding: () => invoke<EmbeddingIndexRunSummary>('indexing_embed_pause'),

  resumeEmbedding: () => invoke<EmbeddingIndexRunSummary>('indexing_embed_resume'),

  cancelEmbedding: () => invoke<EmbeddingIndexRunSummary>('indexing_embed_cancel'),

  probeModelRuntime: () => invoke<ModelRuntimeStatus>('models_probe_runtime'),

  searchText: async (query: string, limit = 120, offset = 0) =>
    addUrls(
      await invoke<Asset[]>('search_text', {
        query,
        filters: NO_FILTERS(),
        limit,
        offset,
        options: { allowCloudRerank: false },
      }),
    ),

  searchImage: async (imagePath: string, limit = 120) =>
    addUrls(
      await invoke<Asset[]>('search_image', {
        imagePath,
        filters: NO_FILTERS(),
        limit,
        options: { scenario: IMAGE_SEARCH_SCENARIO, allowCloudRerank: false },
      }),
    ),

  updateModelRuntime: (update: ModelRuntimeSettingsUpdate) =>
    invoke<ModelRuntimeSettings>('settings_update_model_runtime', { update }),

  updateModelRoutes: (updates: ModelRouteUpdate[]) =>
    invoke<ScenarioRoute[]>('settings_update_model_routes', { updates }),

  revealInFolder: (assetId: string) => invoke<string>('asset_reveal_in_folder', { assetId }),

  revealPath: (path: string) => invoke<string>('app_reveal_path', { path }),

  /** The path as the core stores it now; the shown one may be older. */
  copyAssetPath: (assetId: string, _path: string) =>
    invoke<string>('asset_copy_path', { assetId }),

  /** Folders to add; cancelling answers an empty list. */
  openFolderDialog: () =>
    openDialog({
      title: translate('onboarding:chooseFolders.dialogTitle'),
      directory: true,
      multiple: true,
      filters: [],
    }),

  /** One folder, or null when cancelled. */
  openSingleFolderDialog: async (): Promise<string | null> => {
    const paths = await openDialog({
      title: translate('onboarding:chooseFolders.dialogTitle'),
      directory: true,
      multiple: false,
      filters: [],
    });
    return paths[0] ?? null;
  },

  /** One image, or null when cancelled. */
  openImageSearchDialog: async (): Promise<string | null> => {
    const paths = await openDialog({
      title: translate('library:imageSearchDialogTitle'),
      directory: false,
      multiple: false,
      filters: [{ name: 'Images', extensions: [...IMAGE_PICKER_EXTENSIONS] }],
    });
    return paths[0] ?? null;
  },

  /** A native notice; settles when the user closes it. */
  notify: async (message: string): Promise<void> => {
    await requireBridge().dialog.message(message, dialogOptions('warning'));
  },

  /**
   * A native confirmation. The answer arrives later, so callers must await it: only `true`
   * (the user said yes) counts as consent.
   */
  confirm: async (message: string): Promise<boolean> =>
    (await requireBridge().dialog.confirm(message, dialogOptions('warning'))) === true,

  /** Runs `action` only after the user has answered yes; a declined question sends nothing. */
  confirmThen: async <T>(message: string, action: () => Promise<T>): Promise<T | undefined> => {
    if (!(await backendClient.confirm(message))) {
      return undefined;
    }
    return action();
  },
};

export type BackendClient = typeof backendClient;
