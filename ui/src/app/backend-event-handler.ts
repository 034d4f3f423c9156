// What each event of the native side changes on the page. Events adjust the shown figures at
// once; the next poll replaces them with the catalogue's own.

import type { BackendEvent, EmbeddingIndexRunSummary } from '../api/types';
import { isBusyEmbeddingStatus } from './app-state';
import {
  apply,
  applyEmbeddingProgress,
  noteRunOutcome,
  patch,
  rebaseSetbackKey,
  refreshHistory,
  reloadList,
  scheduleErrorRefresh,
  type AppContext,
} from './app-context';

const ignoreFailure = () => undefined;

function fileCountLabel(count: number): string {
  // The core's size labels are English; the views translate this form.
  return `${count.toLocaleString()} files`;
}

async function afterEmbeddingCompleted(ctx: AppContext): Promise<void> {
  const initial = await ctx.client.getInitialState();
  const runtimeStatus = await ctx.client.probeModelRuntime();
  apply(ctx, (state) => ({
    ...state,
    folders: initial.sourceFolders,
    summary: initial.indexingSummary,
    runtimeStatus,
    imageSearchPath: null,
  }));
  rebaseSetbackKey(ctx);
  await Promise.all([refreshHistory(ctx), reloadList(ctx)]);
}

export function handleBackendEvent(ctx: AppContext, event: BackendEvent): void {
  switch (event.type) {
    case 'scan_progress':
      apply(ctx, (state) => ({
        ...state,
        folders: state.folders.map((folder) =>
          folder.id === event.libraryId
            ? {
                ...folder,
                discovered: event.discovered,
                sizeLabel: fileCountLabel(event.discovered),
                status: 'indexing',
              }
            : folder,
        ),
        summary: { ...state.summary, isPaused: false },
      }));
      return;

    case 'scan_completed':
      patch(ctx, {
        folders: event.sourceFolders,
        summary: event.indexingSummary,
        imageSearchPath: null,
      });
      Promise.all([reloadList(ctx), refreshHistory(ctx)]).catch(ignoreFailure);
      return;

    case 'scan_status_changed':
      apply(ctx, (state) => ({
        ...state,
        folders: state.folders.map((folder) =>
          folder.status === 'indexing' || folder.status === 'paused'
            ? { ...folder, status: event.status }
            : folder,
        ),
        summary: { ...state.summary, isPaused: event.isPaused },
      }));
      return;

    case 'thumbnail_progress':
      apply(ctx, (state) => ({
        ...state,
        summary: {
          ...state.summary,
          thumbnails: Math.max(state.summary.thumbnails, event.completed),
          errors: Math.max(state.summary.errors, event.failed),
        },
      }));
      if (event.failed > 0) {
        scheduleErrorRefresh(ctx);
      }
      return;

    case 'embedding_progress': {
      const failedBefore = ctx.refs.failedWatermark;
      applyEmbeddingProgress(ctx, event.completed, event.failed);
      patch(ctx, {
        embeddingRun: {
          attempted: event.attempted,
          completed: event.completed,
          failed: event.failed,
          skipped: event.skipped,
          modelProfileId: event.modelProfileId ?? null,
          status: 'running',
          reason: null,
        },
        embeddingBusy: true,
      });
      if (event.failed > failedBefore) {
        scheduleErrorRefresh(ctx);
      }
      return;
    }

    case 'embedding_status_changed':
      apply(ctx, (state) => {
        const previous: EmbeddingIndexRunSummary | null = state.embeddingRun;
        return {
          ...state,
          embeddingRun: {
            attempted: previous?.attempted ?? 0,
            completed: previous?.completed ?? 0,
            failed: previous?.failed ?? 0,
            skipped: previous?.skipped ?? 0,
            modelProfileId: previous?.modelProfileId ?? null,
            status: event.status,
            reason: null,
          },
          embeddingBusy: isBusyEmbeddingStatus(event.status),
        };
      });
      return;

    case 'embedding_completed':
      patch(ctx, { embeddingRun: event.summary, embeddingBusy: false });
      applyEmbeddingProgress(ctx, event.summary.completed, event.summary.failed);
      noteRunOutcome(ctx, event.summary.attempted, false);
      afterEmbeddingCompleted(ctx).catch(ignoreFailure);
      return;

    case 'job_error':
      apply(ctx, (state) => ({
        ...state,
        summary: { ...state.summary, errors: state.summary.errors + 1 },
      }));
      scheduleErrorRefresh(ctx);
      return;

    default:
      // Events the page does not know are ignored.
      return;
  }
}
