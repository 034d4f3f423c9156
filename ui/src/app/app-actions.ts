// The actions `AppRoot` hands to its screens and the onboarding dialog. A failing command rejects
// the action: the steps before it keep their effect, the later ones do not run.

import type { AddLibraryOptions, IndexingRunState } from '../api/types';
import { translate } from '../i18n/i18n';
import {
  ERROR_LIST_LIMIT,
  RECENT_ASSETS_KEPT,
  withRunState,
  type Screen,
} from './app-state';
import {
  NO_RESULTS,
  apply,
  clearEmbeddingSetbacks,
  patch,
  refreshHistory,
  reloadList,
  resetEmbeddingWatermarks,
  type AppContext,
} from './app-context';
import { mergeFolderPaths, normalizeFolderPath } from './folder-paths';
import {
  clearImageSearch,
  dropImageSearch,
  homeImageSearch,
  loadMore,
  pickImageSearch,
  retryPage,
  runImageSearch,
  submitHomeSearch,
  submitLibrarySearch,
} from './search-flows';

function applyRunState(ctx: AppContext, run: IndexingRunState): void {
  apply(ctx, (state) => withRunState(state, run));
}

function showNestedFolderNotice(ctx: AppContext): void {
  // Nothing waits for the notice to be closed.
  ctx.client.notify(translate('common:nestedFolderBlocked')).catch(() => undefined);
}

async function addFolders(ctx: AppContext): Promise<void> {
  const chosen = await ctx.client.openFolderDialog();
  if (chosen.length === 0) {
    return;
  }
  const state = ctx.store.get();
  const heldPaths = state.folders.map((folder) => folder.path);
  const merge = mergeFolderPaths(heldPaths, chosen);
  if (merge.addedCount === 0) {
    if (merge.overlapsHeld) {
      showNestedFolderNotice(ctx);
    }
    return;
  }
  const answered = await ctx.client.chooseFolders(merge.paths, state.indexingOptions);
  const heldNormalized = new Set(heldPaths.map(normalizeFolderPath));
  const added = answered.filter((folder) => !heldNormalized.has(normalizeFolderPath(folder.path)));
  if (added.length === 0) {
    showNestedFolderNotice(ctx);
    patch(ctx, { folders: answered });
    return;
  }
  apply(ctx, (current) => ({
    ...current,
    newlyAddedFolderIds: [...current.newlyAddedFolderIds, ...added.map((folder) => folder.id)],
    folders: answered,
    ...NO_RESULTS,
    loadingMore: false,
    imageSearchPath: null,
    searchFailure: null,
    selectedAssetId: null,
  }));
}

async function startIndexing(ctx: AppContext): Promise<void> {
  const state = ctx.store.get();
  const folders = await ctx.client.chooseFolders(
    state.folders.map((folder) => folder.path),
    state.indexingOptions,
  );
  patch(ctx, { folders });
  const newlyAdded = ctx.store.get().newlyAddedFolderIds;
  const libraryIds =
    newlyAdded.length > 0
      ? newlyAdded
      : folders
          .filter((folder) => folder.status === 'queued' || folder.discovered === 0)
          .map((folder) => folder.id);
  applyRunState(ctx, await ctx.client.startIndexing(libraryIds));
  // The image search goes first so that the list reloaded is the listing it covered.
  patch(ctx, { imageSearchPath: null });
  await reloadList(ctx);
  patch(ctx, {
    newlyAddedFolderIds: [],
    onboardingOpen: false,
    screen: 'home',
  });
}

async function onboardingNext(ctx: AppContext): Promise<void> {
  const { onboardingStep, folders } = ctx.store.get();
  const selectedCount = folders.filter((folder) => folder.selected).length;
  if (onboardingStep === 1 && selectedCount === 0) {
    await addFolders(ctx);
  } else if (onboardingStep === 1 || onboardingStep === 2) {
    patch(ctx, { onboardingStep: onboardingStep + 1 });
  } else if (onboardingStep === 3 && selectedCount > 0) {
    await startIndexing(ctx);
  }
}

async function removeFolder(ctx: AppContext, libraryId: string): Promise<void> {
  applyRunState(ctx, await ctx.client.removeFolderIndex(libraryId));
  await reloadList(ctx);
  patch(ctx, { selectedAssetId: null });
  await refreshHistory(ctx);
}

async function checkFolderUpdates(ctx: AppContext, libraryId: string): Promise<void> {
  applyRunState(ctx, await ctx.client.rescanFolder(libraryId));
  await refreshHistory(ctx);
}

async function findFolder(ctx: AppContext, libraryId: string): Promise<void> {
  const newPath = await ctx.client.openSingleFolderDialog();
  if (newPath === null) {
    return;
  }
  applyRunState(ctx, await ctx.client.relocateFolder(libraryId, newPath));
  await refreshHistory(ctx);
}

async function ignoreErrors(ctx: AppContext, ids: string[]): Promise<void> {
  patch(ctx, { errorItems: await ctx.client.resolveErrors(ids) });
  applyRunState(ctx, await ctx.client.getInitialState());
}

async function reprocessErrors(ctx: AppContext, ids: string[]): Promise<void> {
  const state = ctx.store.get();
  const wanted = new Set(ids);
  const found = state.errorItems.filter((item) => wanted.has(item.id));
  let embeddingCount = found.filter(
    (item) => item.id.startsWith('job:') || item.stage.startsWith('embedding'),
  ).length;
  if (embeddingCount === 0) {
    embeddingCount = ids.filter((id) => id.startsWith('job:')).length;
  }
  const removedCount = found.length > 0 ? found.length : ids.length;
  if (removedCount > 0) {
    apply(ctx, (current) => ({
      ...current,
      errorItems: current.errorItems.filter((item) => !wanted.has(item.id)),
      summary: {
        ...current.summary,
        errors: Math.max(0, current.summary.errors - removedCount),
        pending: current.summary.pending + embeddingCount,
      },
    }));
  }
  if (embeddingCount > 0) {
    resetEmbeddingWatermarks(ctx);
    clearEmbeddingSetbacks(ctx);
    apply(ctx, (current) => {
      const previous = current.embeddingRun;
      return {
        ...current,
        embeddingBusy: true,
        embeddingRun: {
          attempted: previous?.attempted ?? 0,
          completed: previous?.completed ?? 0,
          failed: previous?.failed ?? 0,
          skipped: previous?.skipped ?? 0,
          modelProfileId: previous?.modelProfileId ?? current.selectedProfileId,
          status: 'running',
          reason: null,
        },
      };
    });
  }
  patch(ctx, { errorItems: await ctx.client.retryErrors(ids) });
  const [initial, errorItems] = await Promise.all([
    ctx.client.getInitialState(),
    ctx.client.listErrors(ERROR_LIST_LIMIT),
  ]);
  apply(ctx, (current) => ({ ...withRunState(current, initial), errorItems }));
}

async function removeFailedAssets(ctx: AppContext, ids: string[]): Promise<void> {
  applyRunState(ctx, await ctx.client.removeErrorAssets(ids));
  await reloadList(ctx);
  patch(ctx, { selectedAssetId: null });
  await refreshHistory(ctx);
}

async function chooseRuntime(
  ctx: AppContext,
  update: { selectedDefaultProfileId: string } | { selectedRuntimeProviderId: string },
): Promise<void> {
  const settings = await ctx.client.updateModelRuntime(update);
  patch(ctx, {
    selectedProfileId: settings.selectedDefaultProfileId,
    selectedProviderId: settings.selectedRuntimeProviderId,
  });
  patch(ctx, { runtimeStatus: await ctx.client.probeModelRuntime() });
}

async function selectAsset(ctx: AppContext, assetId: string): Promise<void> {
  const asset = ctx.store.get().assets.find((candidate) => candidate.id === assetId);
  patch(ctx, { selectedAssetId: assetId });
  if (asset === undefined) {
    return;
  }
  apply(ctx, (state) => ({
    ...state,
    recentAssets: [asset, ...state.recentAssets.filter((other) => other.id !== assetId)].slice(
      0,
      RECENT_ASSETS_KEPT,
    ),
  }));
  await ctx.client.recordAssetView(assetId, 'library');
  await refreshHistory(ctx);
}

export function createAppActions(ctx: AppContext) {
  return {
    navigate: (screen: Screen) => patch(ctx, { screen }),
    openOnboarding: () => patch(ctx, { newlyAddedFolderIds: [], onboardingStep: 1, onboardingOpen: true }),
    addFolders: () => addFolders(ctx),
    onboardingNext: () => onboardingNext(ctx),
    onboardingBack: () =>
      apply(ctx, (state) => ({ ...state, onboardingStep: Math.max(1, state.onboardingStep - 1) })),
    closeOnboarding: () => patch(ctx, { onboardingOpen: false }),
    changeIndexingOptions: (indexingOptions: AddLibraryOptions) => patch(ctx, { indexingOptions }),
    startIndexing: () => startIndexing(ctx),
    removeFolder: (libraryId: string) => removeFolder(ctx, libraryId),
    checkFolderUpdates: (libraryId: string) => checkFolderUpdates(ctx, libraryId),
    findFolder: (libraryId: string) => findFolder(ctx, libraryId),
    ignoreErrors: (ids: string[]) => ignoreErrors(ctx, ids),
    reprocessErrors: (ids: string[]) => reprocessErrors(ctx, ids),
    removeFailedAssets: (ids: string[]) => removeFailedAssets(ctx, ids),
    chooseProfile: (profileId: string) => chooseRuntime(ctx, { selectedDefaultProfileId: profileId }),
    chooseProvider: (providerId: string) =>
      chooseRuntime(ctx, { selectedRuntimeProviderId: providerId }),
    textSearch: (text: string) => submitLibrarySearch(ctx, text),
    homeTextSearch: (text: string) => submitHomeSearch(ctx, text),
    imageSearch: (path: string) => runImageSearch(ctx, path),
    pickImageSearch: () => pickImageSearch(ctx),
    homeImageSearch: () => homeImageSearch(ctx),
    dropImageSearch: (paths: string[]) => dropImageSearch(ctx, paths),
    clearImageSearch: () => clearImageSearch(ctx),
    loadMore: () => loadMore(ctx),
    retryPage: () => retryPage(ctx),
    selectAsset: (assetId: string) => selectAsset(ctx, assetId),
    closeInspector: () => patch(ctx, { selectedAssetId: null }),
  };
}

export type AppActions = ReturnType<typeof createAppActions>;
