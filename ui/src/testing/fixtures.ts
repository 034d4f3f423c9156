// Small builders of the core's records, with plain defaults a test overrides where it matters.

import type {
  Asset,
  DatabaseStatus,
  EmbeddingIndexRunSummary,
  ErrorItem,
  IndexingSummary,
  InitialAppState,
  ModelRuntimeStatus,
  SourceFolder,
} from '../api/types';
import {
  builtInModelProfiles,
  builtInRuntimeProviders,
  builtInScenarioRoutes,
} from '../app/model-catalog';
import type { FakeBridge } from './fake-bridge';

export function summary(fields: Partial<IndexingSummary> = {}): IndexingSummary {
  return {
    discovered: 0,
    thumbnails: 0,
    indexed: 0,
    pending: 0,
    errors: 0,
    priorityStrategy: 'Recent projects first',
    isPaused: false,
    ...fields,
  };
}

export function folder(id: string, fields: Partial<SourceFolder> = {}): SourceFolder {
  return {
    id,
    name: id,
    path: `/home/dana/${id}`,
    sizeLabel: 'Saved',
    selected: true,
    status: 'ready',
    discovered: 0,
    indexed: 0,
    ...fields,
  };
}

export function asset(id: string, fields: Partial<Asset> = {}): Asset {
  return {
    id,
    fileName: `${id}.jpg`,
    kind: 'room',
    tags: [],
    matchScore: 0,
    path: `/home/dana/pictures/${id}.jpg`,
    modelProfileId: 'siglip2_base',
    thumbnailPath: null,
    ...fields,
  };
}

export function assets(count: number, prefix = 'asset'): Asset[] {
  return Array.from({ length: count }, (_, index) => asset(`${prefix}-${index}`));
}

export function errorItem(id: string, fields: Partial<ErrorItem> = {}): ErrorItem {
  return {
    id,
    libraryId: null,
    assetId: null,
    path: null,
    stage: 'scan',
    errorKind: 'read_error',
    message: 'failed',
    status: 'open',
    attempts: 1,
    updatedAt: '2025-01-01 00:00:00',
    ...fields,
  };
}

export const databaseStatus: DatabaseStatus = {
  appDataDir: '/home/dana/.local/share/app.quistal.desktop',
  sqlitePath: '/home/dana/.local/share/app.quistal.desktop/holvenirai.sqlite3',
  thumbnailsDir: '/home/dana/.local/share/app.quistal.desktop/thumbnails',
  modelsDir: '/home/dana/.local/share/app.quistal.desktop/models',
  vectorStoreDir: '/home/dana/.local/share/app.quistal.desktop/vectors',
  appliedMigrations: ['0001_initial', '0002_v1_operational_tables'],
};

export function initialState(fields: Partial<InitialAppState> = {}): InitialAppState {
  return {
    sourceFolders: [],
    indexingSummary: summary(),
    modelProfiles: builtInModelProfiles(),
    scenarioRoutes: builtInScenarioRoutes(),
    runtimeProviders: builtInRuntimeProviders(),
    selectedDefaultProfileId: 'siglip2_base',
    selectedRuntimeProviderId: 'cpu',
    databaseStatus,
    ...fields,
  };
}

export function runtimeStatus(available: boolean): ModelRuntimeStatus {
  return {
    selectedProfileId: 'siglip2_base',
    modelName: 'google/siglip2-base-patch16-224',
    runtimeProviderId: 'cpu',
    modelAssetsDir: `${databaseStatus.modelsDir}/siglip2_base`,
    available,
    status: available ? 'ready' : 'model_files_missing',
    reason: available ? 'ready' : 'Model files are missing.',
    embeddingDim: 768,
    requiredFiles: ['image_encoder.onnx'],
    missingFiles: available ? [] : ['image_encoder.onnx'],
  };
}

export function runSummary(fields: Partial<EmbeddingIndexRunSummary> = {}): EmbeddingIndexRunSummary {
  return {
    attempted: 0,
    completed: 0,
    failed: 0,
    skipped: 0,
    modelProfileId: 'siglip2_base',
    status: 'running',
    reason: null,
    ...fields,
  };
}

/**
 * A quiet core: an empty catalogue whose commands all answer plainly. Tests replace the answers
 * that matter to them.
 */
export function answerLikeAnEmptyCore(bridge: FakeBridge): FakeBridge {
  return bridge
    .on('app_get_initial_state', initialState())
    .on('models_probe_runtime', runtimeStatus(false))
    .on('library_list_assets', [])
    .on('search_text', [])
    .on('search_image', [])
    .on('history_list_recent_searches', [])
    .on('history_list_recent_asset_views', [])
    .on('history_record_recent_search', (args: Record<string, unknown>) => ({
      id: 'recent-search-1',
      queryText: args.queryText ?? null,
      searchType: args.searchType,
      referenceImagePath: args.referenceImagePath ?? null,
      resultCount: args.resultCount,
      lastUsedAt: '2025-01-01 00:00:00',
    }))
    .on('history_record_asset_view', null)
    .on('errors_list', [])
    .on('indexing_embed_missing', runSummary());
}
