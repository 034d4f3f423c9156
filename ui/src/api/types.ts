// The records the native core exchanges with the page, in their JSON forms. Optional fields
// arrive as null (the core writes every key); counts are plain numbers.

export interface SourceFolder {
  id: string;
  name: string;
  path: string;
  sizeLabel: string;
  selected: boolean;
  status: string;
  discovered: number;
  indexed: number;
}

/** An image as the core answers it. */
export interface Asset {
  id: string;
  fileName: string;
  kind: string;
  tags: string[];
  matchScore: number | null;
  path: string;
  modelProfileId: string;
  thumbnailPath: string | null;
}

/** An image as the page holds it: the client adds the URLs through which the web view loads it. */
export interface AssetView extends Asset {
  thumbnailUrl?: string;
  localImageUrl: string;
  /** The original made small by the core, for a card whose thumbnail is not made yet. */
  cardImageUrl: string;
}

export interface IndexingSummary {
  discovered: number;
  thumbnails: number;
  indexed: number;
  pending: number;
  errors: number;
  priorityStrategy: string;
  isPaused: boolean;
}

export interface IndexingRunState {
  sourceFolders: SourceFolder[];
  indexingSummary: IndexingSummary;
}

export interface ModelProfile {
  id: string;
  providerType: string;
  modelName: string;
  modelVersion: string;
  displayName: string;
  role: string;
  modalities: string[];
  enabledByDefault: boolean;
  embeddingDim: number | null;
  licenseSummary: string;
  status: string;
}

export interface ScenarioRoute {
  scenario: string;
  label: string;
  primaryProfile: string;
  fallbackProfile: string | null;
  enabled: boolean;
}

export interface RuntimeProvider {
  id: string;
  label: string;
  available: boolean;
}

export interface DatabaseStatus {
  appDataDir: string;
  sqlitePath: string;
  thumbnailsDir: string;
  modelsDir: string;
  vectorStoreDir: string;
  appliedMigrations: string[];
}

export interface InitialAppState extends IndexingRunState {
  modelProfiles: ModelProfile[];
  scenarioRoutes: ScenarioRoute[];
  runtimeProviders: RuntimeProvider[];
  selectedDefaultProfileId: string;
  selectedRuntimeProviderId: string;
  databaseStatus: DatabaseStatus;
}

export interface ModelRuntimeSettings {
  selectedDefaultProfileId: string;
  selectedRuntimeProviderId: string;
}

export interface ModelRuntimeStatus {
  selectedProfileId: string;
  modelName: string;
  runtimeProviderId: string;
  modelAssetsDir: string;
  available: boolean;
  status: string;
  reason: string;
  embeddingDim: number | null;
  requiredFiles: string[];
  missingFiles: string[];
}

export interface EmbeddingIndexRunSummary {
  attempted: number;
  completed: number;
  failed: number;
  skipped: number;
  modelProfileId: string | null;
  status: string;
  reason: string | null;
}

export interface ErrorItem {
  id: string;
  libraryId: string | null;
  assetId: string | null;
  path: string | null;
  stage: string;
  errorKind: string;
  message: string;
  status: string;
  attempts: number;
  updatedAt: string;
}

export interface RecentSearch {
  id: string;
  queryText: string | null;
  searchType: string;
  referenceImagePath: string | null;
  resultCount: number;
  lastUsedAt: string;
}

export interface RecentAssetView<A = Asset> {
  asset: A;
  source: string;
  viewedAt: string;
}

// Argument records the page sends.

export interface AddLibraryOptions {
  priorityStrategy: string;
  skipDuplicates: boolean;
  ignoreTinyImages: boolean;
  lowPowerMode: boolean;
}

export interface RecentSearchRecord {
  queryText?: string;
  searchType: 'text' | 'image';
  referenceImagePath?: string;
  resultCount: number;
}

export interface ModelRuntimeSettingsUpdate {
  selectedDefaultProfileId?: string;
  selectedRuntimeProviderId?: string;
}

export interface ModelRouteUpdate {
  scenario: string;
  primaryProfileId: string;
  fallbackProfileId?: string | null;
  enabled: boolean;
}

// Events on "indexing://progress" and "indexing://error".

export type BackendEvent =
  | { type: 'scan_progress'; discovered: number; totalDiscovered: number; libraryId: string }
  | { type: 'scan_completed'; sourceFolders: SourceFolder[]; indexingSummary: IndexingSummary }
  | { type: 'scan_status_changed'; status: string; isPaused: boolean }
  | { type: 'thumbnail_progress'; completed: number; failed: number }
  | {
      type: 'embedding_progress';
      attempted: number;
      completed: number;
      failed: number;
      skipped: number;
      searchable: number;
      modelProfileId: string | null;
    }
  | { type: 'embedding_completed'; summary: EmbeddingIndexRunSummary }
  | { type: 'embedding_status_changed'; status: string; isPaused: boolean }
  | { type: 'job_error'; jobId: string; assetId: string | null; error: string };
