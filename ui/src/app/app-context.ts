// What `AppRoot`'s actions, effects and event handler share: the state store, the client, the
// values kept without re-rendering, and the routines that several of them run.

import { errorText } from '../api/bridge';
import type { BackendClient } from '../api/backend-client';
import type { AssetView } from '../api/types';
import {
  AUTO_EMBEDDING_DELAY_MS,
  AUTO_EMBEDDING_RETRY_FIRST_MS,
  AUTO_EMBEDDING_RETRY_MAX_MS,
  ERROR_LIST_LIMIT,
  ERROR_REFRESH_DELAY_MS,
  CORE_ROW_LIMIT,
  PAGE_SIZE,
  RECENT_ASSETS_KEPT,
  RECENT_SEARCH_TERMS_KEPT,
  isBusyEmbeddingStatus,
  withRunState,
  type AppRootState,
  type AppStore,
  type SearchFailure,
} from './app-state';
import { termsFromHistory } from './recent-search-terms';

/** Values that steer the effects but never change what is shown. */
export interface AppRefs {
  alive: boolean;
  completedWatermark: number;
  failedWatermark: number;
  navigationToken: number;
  autoEmbeddingInFlight: boolean;
  autoOnboardingDone: boolean;
  errorRefreshTimer: ReturnType<typeof setTimeout> | null;
  /** Grows with every request for a first page; an answer for an older one is dropped. */
  listTicket: number;
  /** Grows with every request for a further page. */
  pageTicket: number;
  /** The search round and submitted query whose list the search effect last asked for. */
  shownSearch: string | null;
  /**
   * Automatic embedding starts in a row that failed, or whose run ended without trying a single
   * image, and the counts under which the last of them happened. Each one doubles the wait
   * before the next start; other counts or a run that gets going end the backing off.
   */
  embeddingSetbacks: number;
  setbackKey: string | null;
}

export interface AppContext {
  store: AppStore;
  client: BackendClient;
  refs: AppRefs;
}

export function createAppRefs(): AppRefs {
  return {
    alive: true,
    completedWatermark: 0,
    failedWatermark: 0,
    navigationToken: 0,
    autoEmbeddingInFlight: false,
    autoOnboardingDone: false,
    errorRefreshTimer: null,
    listTicket: 0,
    pageTicket: 0,
    shownSearch: null,
    embeddingSetbacks: 0,
    setbackKey: null,
  };
}

/** Stops every pending timer and drops every answer still on its way. */
export function disposeAppContext({ refs }: AppContext): void {
  refs.alive = false;
  if (refs.errorRefreshTimer !== null) {
    clearTimeout(refs.errorRefreshTimer);
    refs.errorRefreshTimer = null;
  }
}

/** Applies a change unless the component is gone. */
export function apply(ctx: AppContext, change: (state: AppRootState) => AppRootState): void {
  if (ctx.refs.alive) {
    ctx.store.update(change);
  }
}

export function patch(ctx: AppContext, fields: Partial<AppRootState>): void {
  apply(ctx, (state) => ({ ...state, ...fields }));
}

/** Recent searches, recent assets and the error list, read again from the core together. */
export async function refreshHistory(ctx: AppContext): Promise<void> {
  const [searches, views, errors] = await Promise.all([
    ctx.client.listRecentSearches(RECENT_SEARCH_TERMS_KEPT),
    ctx.client.listRecentAssetViews(RECENT_ASSETS_KEPT),
    ctx.client.listErrors(ERROR_LIST_LIMIT),
  ]);
  patch(ctx, {
    recentSearchTerms: termsFromHistory(searches),
    recentAssets: views.map((view) => view.asset).slice(0, RECENT_ASSETS_KEPT),
    errorItems: errors,
  });
}

/** One error-list refresh 250 ms from now; requests until then merge into it. */
export function scheduleErrorRefresh(ctx: AppContext): void {
  if (ctx.refs.errorRefreshTimer !== null || !ctx.refs.alive) {
    return;
  }
  ctx.refs.errorRefreshTimer = setTimeout(() => {
    ctx.refs.errorRefreshTimer = null;
    ctx.client.listErrors(ERROR_LIST_LIMIT).then(
      (errorItems) => patch(ctx, { errorItems }),
      () => undefined,
    );
  }, ERROR_REFRESH_DELAY_MS);
}

/** Moves the indexed and pending counts by what the current run completed since last seen. */
export function applyEmbeddingProgress(ctx: AppContext, completed: number, failed: number): void {
  const { refs } = ctx;
  const completedIncrease = Math.max(0, completed - refs.completedWatermark);
  const failedIncrease = Math.max(0, failed - refs.failedWatermark);
  refs.completedWatermark = Math.max(refs.completedWatermark, completed);
  refs.failedWatermark = Math.max(refs.failedWatermark, failed);
  if (completedIncrease > 0 || failedIncrease > 0) {
    apply(ctx, (state) => ({
      ...state,
      summary: {
        ...state.summary,
        indexed: state.summary.indexed + completedIncrease,
        pending: Math.max(0, state.summary.pending - completedIncrease),
      },
    }));
  }
}

export function resetEmbeddingWatermarks(ctx: AppContext): void {
  ctx.refs.completedWatermark = 0;
  ctx.refs.failedWatermark = 0;
}

/** The inputs under which an automatic embedding run would start. */
export function autoEmbeddingKey(state: AppRootState): string {
  const { discovered, indexed, pending } = state.summary;
  return [discovered, indexed, pending, state.selectedProfileId, state.selectedProviderId].join('|');
}

export function clearEmbeddingSetbacks(ctx: AppContext): void {
  ctx.refs.embeddingSetbacks = 0;
  ctx.refs.setbackKey = null;
}

/**
 * A run that tried images ends the backing off; one that ended without trying any is a setback
 * of the automatic start. A run still busy has no outcome yet.
 */
export function noteRunOutcome(ctx: AppContext, attempted: number, busy: boolean): void {
  if (busy) {
    return;
  }
  if (attempted > 0) {
    clearEmbeddingSetbacks(ctx);
    return;
  }
  ctx.refs.embeddingSetbacks += 1;
  ctx.refs.setbackKey = autoEmbeddingKey(ctx.store.get());
}

/**
 * After the state was read again from the core, the setbacks belong to the counts just read: the
 * run found nothing under them, not under the counts the events had adjusted.
 */
export function rebaseSetbackKey(ctx: AppContext): void {
  if (ctx.refs.embeddingSetbacks > 0) {
    ctx.refs.setbackKey = autoEmbeddingKey(ctx.store.get());
  }
}

/** How long the automatic start waits under the inputs `key`. */
export function autoEmbeddingDelay(ctx: AppContext, key: string): number {
  const { refs } = ctx;
  if (refs.embeddingSetbacks > 0 && refs.setbackKey !== key) {
    // New images, other results or another model: worth a try at once.
    clearEmbeddingSetbacks(ctx);
  }
  if (refs.embeddingSetbacks === 0) {
    return AUTO_EMBEDDING_DELAY_MS;
  }
  const doubled = AUTO_EMBEDDING_RETRY_FIRST_MS * 2 ** (refs.embeddingSetbacks - 1);
  return Math.min(AUTO_EMBEDDING_RETRY_MAX_MS, doubled);
}

/**
 * Starts an embedding run. Only a failure of the start itself is the run's error; the reload
 * that follows a run which could not start fails the call like any other command.
 */
export async function startEmbeddingRun(ctx: AppContext): Promise<void> {
  resetEmbeddingWatermarks(ctx);
  patch(ctx, { embeddingBusy: true });
  let run;
  try {
    run = await ctx.client.embedMissingAssets();
  } catch (reason) {
    if (!ctx.refs.alive) {
      return;
    }
    apply(ctx, (state) => ({
      ...state,
      embeddingRun: {
        attempted: 0,
        completed: 0,
        failed: 1,
        skipped: 0,
        modelProfileId: state.selectedProfileId,
        status: 'error',
        reason: errorText(reason),
      },
      summary: { ...state.summary, errors: state.summary.errors + 1 },
      embeddingBusy: false,
    }));
    noteRunOutcome(ctx, 0, false);
    return;
  }
  const busy = isBusyEmbeddingStatus(run.status);
  patch(ctx, { embeddingRun: run, embeddingBusy: busy });
  noteRunOutcome(ctx, run.attempted, busy);
  if (!busy) {
    const initial = await ctx.client.getInitialState();
    apply(ctx, (state) => withRunState(state, initial));
    rebaseSetbackKey(ctx);
    await refreshHistory(ctx);
  }
}

/** Takes a ticket for a first page; answers of older tickets are dropped. */
export function beginFirstPage(ctx: AppContext): number {
  ctx.refs.listTicket += 1;
  return ctx.refs.listTicket;
}

export function isCurrentFirstPage(ctx: AppContext, ticket: number): boolean {
  return ctx.refs.alive && ctx.refs.listTicket === ticket;
}

/**
 * A list as the core answered it, replacing the one shown and any failure of the one before.
 * `answeredRows` counts the rows behind it, which can exceed its assets (see `withFurtherPage`).
 */
export function listFields(
  assets: AssetView[],
  hasMoreAssets: boolean,
  answeredRows = assets.length,
): Partial<AppRootState> {
  return {
    assets,
    answeredRows,
    hasMoreAssets,
    searchFailure: null,
    pageFailure: null,
  };
}

/** A first page that failed: nothing of an earlier list stays shown, only the failure. */
export function failedFirstPageFields(
  kind: SearchFailure['kind'],
  reason: unknown,
): Partial<AppRootState> {
  return { ...listFields([], false), searchFailure: { kind, message: errorText(reason) } };
}

/** The first page of a paged list: more may follow when the page is full. */
export function firstPageFields(assets: AssetView[]): Partial<AppRootState> {
  return listFields(assets, assets.length === PAGE_SIZE);
}

/** An empty list while another is on its way; a failure shown stays until it is replaced. */
export const NO_RESULTS: Partial<AppRootState> = { assets: [], answeredRows: 0, hasMoreAssets: false };

/**
 * The assets of a further page appended to those held. The core pages by rows, and an asset at
 * several locations fills one row per location, so a page can repeat an asset already held: it
 * stays one card.
 */
export function withFurtherPage(held: AssetView[], page: AssetView[]): AssetView[] {
  const ids = new Set(held.map((asset) => asset.id));
  return [...held, ...page.filter((asset) => !ids.has(asset.id))];
}

/** A page of the text search for `query`, or of the listing when it is blank. */
export function fetchPage(
  ctx: AppContext,
  query: string,
  offset: number,
  limit = PAGE_SIZE,
): Promise<AssetView[]> {
  return query.trim() !== ''
    ? ctx.client.searchText(query, limit, offset)
    : ctx.client.listAssets(limit, offset);
}

/** A paged list read from its first row, held as paging would have held it. */
export interface ListRows {
  assets: AssetView[];
  answeredRows: number;
  hasMoreAssets: boolean;
  /** The rows of the first page alone: what a search records as its result count. */
  firstPageRows: number;
}

/**
 * Reads a paged list from its first row until `wanted()` rows are answered (at least the first
 * page) or the list ends. After the first page, the rows still wanted are asked for in as few
 * calls as the core allows: each call of a search scores the whole library again. The calls are
 * made one after the other, so the core answers rows that follow each other; null as soon as
 * `current()` says the list is not wanted any more.
 */
export async function readRows(
  readPage: (offset: number, limit: number) => Promise<AssetView[]>,
  wanted: () => number,
  current: () => boolean,
): Promise<ListRows | null> {
  let page = await readPage(0, PAGE_SIZE);
  if (!current()) {
    return null;
  }
  const rows: ListRows = {
    assets: page,
    answeredRows: page.length,
    hasMoreAssets: page.length === PAGE_SIZE,
    firstPageRows: page.length,
  };
  while (rows.hasMoreAssets && rows.answeredRows < wanted()) {
    const limit = Math.min(CORE_ROW_LIMIT, wanted() - rows.answeredRows);
    page = await readPage(rows.answeredRows, limit);
    if (!current()) {
      return null;
    }
    rows.assets = withFurtherPage(rows.assets, page);
    rows.answeredRows += page.length;
    rows.hasMoreAssets = page.length === limit;
  }
  return rows;
}

export function rowsFields(rows: ListRows): Partial<AppRootState> {
  return listFields(rows.assets, rows.hasMoreAssets, rows.answeredRows);
}

/**
 * Loads again what the library shows, after a change in the core: the image search while one is
 * shown, else the text search whose query is in the search field, else the listing. The results
 * thus never stop matching the query shown. A paged list is read again as far as the user had
 * paged (the rows answered when each page is asked, so a page appended meanwhile is covered
 * too): the cards in view and the scroll position stay, and paging continues after them. Nothing
 * is recorded in the history.
 */
export async function reloadList(ctx: AppContext): Promise<void> {
  const { imageSearchPath, submittedQuery } = ctx.store.get();
  const query = submittedQuery.trim();
  const ticket = beginFirstPage(ctx);
  const current = () => isCurrentFirstPage(ctx, ticket);
  try {
    let fields: Partial<AppRootState>;
    if (imageSearchPath !== null) {
      // Image results come as one page.
      fields = listFields(await ctx.client.searchImage(imageSearchPath, PAGE_SIZE), false);
    } else {
      const rows = await readRows(
        (offset, limit) => fetchPage(ctx, query, offset, limit),
        () => ctx.store.get().answeredRows,
        current,
      );
      if (rows === null) {
        return;
      }
      fields = rowsFields(rows);
    }
    if (current()) {
      patch(ctx, { ...fields, searching: false });
    }
  } catch (reason) {
    if (current()) {
      patch(ctx, { searching: false });
    }
    throw reason;
  }
}
