// The state that `AppRoot` owns, its initial value, the page's constants, and a small store that
// lets asynchronous steps read the newest state at any moment.

import type {
  AddLibraryOptions,
  AssetView,
  DatabaseStatus,
  EmbeddingIndexRunSummary,
  ErrorItem,
  IndexingRunState,
  IndexingSummary,
  ModelProfile,
  ModelRuntimeStatus,
  RuntimeProvider,
  ScenarioRoute,
  SourceFolder,
} from '../api/types';
import {
  builtInModelProfiles,
  builtInRuntimeProviders,
  builtInScenarioRoutes,
} from './model-catalog';

export const PAGE_SIZE = 120;
/** The most rows the core answers to one listing or search call. */
export const CORE_ROW_LIMIT = 500;
export const RECENT_SEARCH_TERMS_KEPT = 6;
export const RECENT_ASSETS_KEPT = 8;
export const ERROR_LIST_LIMIT = 100;
export const ERROR_REFRESH_DELAY_MS = 250;
export const POLLING_PERIOD_MS = 2000;
export const AUTO_EMBEDDING_DELAY_MS = 300;
/** After an automatic start that failed or found nothing to embed, the next waits this long… */
export const AUTO_EMBEDDING_RETRY_FIRST_MS = 5000;
/** …twice as long after each further one, but never longer than this. */
export const AUTO_EMBEDDING_RETRY_MAX_MS = 5 * 60_000;
export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'tif', 'tiff'];

export const DEFAULT_PRIORITY_STRATEGY = 'Recent projects first';
export const DEFAULT_PROFILE_ID = 'siglip2_base';
export const DEFAULT_PROVIDER_ID = 'cpu';

export type Screen = 'home' | 'library' | 'settings';

/** A first page that failed: what was asked for, and the core's message. */
export interface SearchFailure {
  kind: 'listing' | 'text' | 'image';
  message: string;
}

export interface AppRootState {
  screen: Screen;
  onboardingOpen: boolean;
  onboardingStep: number;
  initialStateLoaded: boolean;
  indexingOptions: AddLibraryOptions;
  folders: SourceFolder[];
  summary: IndexingSummary;
  assets: AssetView[];
  /**
   * How many rows the core has answered for the list shown; the next page starts there. An asset
   * at several locations comes once per location, so this can exceed the assets held.
   */
  answeredRows: number;
  hasMoreAssets: boolean;
  loadingMore: boolean;
  /** The first page of the list shown failed; the list is empty. */
  searchFailure: SearchFailure | null;
  /** A further page failed; paging waits until the user tries it again. */
  pageFailure: string | null;
  query: string;
  submittedQuery: string;
  searchRound: number;
  /** Grows with every new text or image query; the library shows each one from the top. */
  queryRound: number;
  imageSearchPath: string | null;
  imageDropActive: boolean;
  searching: boolean;
  selectedAssetId: string | null;
  recentSearchTerms: string[];
  recentAssets: AssetView[];
  errorItems: ErrorItem[];
  newlyAddedFolderIds: string[];
  databaseStatus: DatabaseStatus | null;
  modelProfiles: ModelProfile[];
  scenarioRoutes: ScenarioRoute[];
  runtimeProviders: RuntimeProvider[];
  selectedProfileId: string;
  selectedProviderId: string;
  runtimeStatus: ModelRuntimeStatus | null;
  embeddingRun: EmbeddingIndexRunSummary | null;
  embeddingBusy: boolean;
}

export function defaultSummary(): IndexingSummary {
  return {
    discovered: 0,
    thumbnails: 0,
    indexed: 0,
    pending: 0,
    errors: 0,
    priorityStrategy: DEFAULT_PRIORITY_STRATEGY,
    isPaused: false,
  };
}

export function initialAppRootState(recentSearchTerms: string[]): AppRootState {
  return {
    screen: 'home',
    onboardingOpen: false,
    onboardingStep: 1,
    initialStateLoaded: false,
    indexingOptions: {
      priorityStrategy: DEFAULT_PRIORITY_STRATEGY,
      skipDuplicates: true,
      ignoreTinyImages: true,
      lowPowerMode: false,
    },
    folders: [],
    summary: defaultSummary(),
    assets: [],
    answeredRows: 0,
    hasMoreAssets: false,
    loadingMore: false,
    searchFailure: null,
    pageFailure: null,
    query: '',
    submittedQuery: '',
    searchRound: 0,
    queryRound: 0,
    imageSearchPath: null,
    imageDropActive: false,
    searching: false,
    selectedAssetId: null,
    recentSearchTerms,
    recentAssets: [],
    errorItems: [],
    newlyAddedFolderIds: [],
    databaseStatus: null,
    modelProfiles: builtInModelProfiles(),
    scenarioRoutes: builtInScenarioRoutes(),
    runtimeProviders: builtInRuntimeProviders(),
    selectedProfileId: DEFAULT_PROFILE_ID,
    selectedProviderId: DEFAULT_PROVIDER_ID,
    runtimeStatus: null,
    embeddingRun: null,
    embeddingBusy: false,
  };
}

const BUSY_EMBEDDING_STATUSES = new Set(['running', 'indexing', 'paused', 'cancelling', 'already_running']);

export function isBusyEmbeddingStatus(status: string): boolean {
  return BUSY_EMBEDDING_STATUSES.has(status);
}

/** Case-insensitive check of the text after the last ".". */
export function hasImageExtension(path: string): boolean {
  const dot = path.lastIndexOf('.');
  if (dot < 0) {
    return false;
  }
  return IMAGE_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

/** Folders and summary of a run state (or an initial state); nothing else changes. */
export function withRunState(state: AppRootState, run: IndexingRunState): AppRootState {
  return { ...state, folders: run.sourceFolders, summary: run.indexingSummary };
}

export function isIndexingActive(state: AppRootState): boolean {
  return state.embeddingBusy || state.folders.some((folder) => folder.status === 'indexing');
}

type Listener = () => void;

/** Holds the state outside React so that asynchronous steps always read its newest value. */
export interface AppStore {
  get(): AppRootState;
  update(change: (state: AppRootState) => AppRootState): void;
  patch(fields: Partial<AppRootState>): void;
  subscribe(listener: Listener): () => void;
}

export function createAppStore(initial: AppRootState): AppStore {
  let state = initial;
  const listeners = new Set<Listener>();
  const update = (change: (current: AppRootState) => AppRootState) => {
    const next = change(state);
    if (next === state) {
      return;
    }
    state = next;
    for (const listener of [...listeners]) {
      listener();
    }
  };
  return {
    get: () => state,
    update,
    patch: (fields) => update((current) => ({ ...current, ...fields })),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
