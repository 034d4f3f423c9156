// Searching and paging: the search effect, text searches from the library and the home screen,
// image searches from the picker, the home screen and a drop, and loading further pages.

import { errorText } from '../api/bridge';
import type { AssetView } from '../api/types';
import {
  PAGE_SIZE,
  hasImageExtension,
  type AppRootState,
} from './app-state';
import {
  NO_RESULTS,
  apply,
  beginFirstPage,
  failedFirstPageFields,
  fetchPage,
  isCurrentFirstPage,
  listFields,
  patch,
  readRows,
  refreshHistory,
  rowsFields,
  withFurtherPage,
  type AppContext,
  type ListRows,
} from './app-context';
import { rememberSearchTerm } from './recent-search-terms';

/** Resolves after the next animation frame and a zero-delay timer, so the frame can paint. */
export function afterNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => {
      setTimeout(resolve, 0);
    });
  });
}

/** An image search's results, or its failure, are shown: the submitted query is not. */
export function imageResultsShown(state: AppRootState): boolean {
  return state.imageSearchPath !== null || state.searchFailure?.kind === 'image';
}

/**
 * Shows the results of the submitted query (or the listing when it is empty). Runs whenever the
 * submitted query, the search round, whether image results are shown or the discovered count
 * changes; the returned function marks the run superseded. A new query or round starts from its
 * first page; the same one run again because the discovered count changed (a scan found files)
 * reads its list again as far as the user had paged, so the user's place in it stays. A failed
 * search shows its failure instead of results and is neither remembered nor recorded.
 */
export function runSearchEffect(ctx: AppContext): () => void {
  const state = ctx.store.get();
  if (imageResultsShown(state)) {
    ctx.refs.shownSearch = null;
    return () => undefined;
  }
  const ticket = beginFirstPage(ctx);
  if (state.summary.discovered === 0) {
    ctx.refs.shownSearch = null;
    patch(ctx, { ...listFields([], false), loadingMore: false, searching: false });
    return () => undefined;
  }
  const search = `${state.searchRound}\u0000${state.submittedQuery}`;
  const sameSearch =
    ctx.refs.shownSearch === search && state.answeredRows > 0 && state.searchFailure === null;
  ctx.refs.shownSearch = search;
  let superseded = false;
  const current = () => !superseded && isCurrentFirstPage(ctx, ticket);
  const query = state.submittedQuery.trim();
  patch(ctx, { searching: true });
  const run = async () => {
    try {
      let rows: ListRows | null;
      try {
        rows = await readRows(
          (offset, limit) => fetchPage(ctx, query, offset, limit),
          () => (sameSearch ? ctx.store.get().answeredRows : 0),
          current,
        );
      } catch (reason) {
        if (current()) {
          patch(ctx, failedFirstPageFields(query === '' ? 'listing' : 'text', reason));
        }
        return;
      }
      if (rows === null) {
        return;
      }
      if (query === '') {
        patch(ctx, rowsFields(rows));
        return;
      }
      const answered = rows;
      apply(ctx, (latest) => ({
        ...latest,
        ...rowsFields(answered),
        recentSearchTerms: rememberSearchTerm(latest.recentSearchTerms, query),
      }));
      await ctx.client.recordRecentSearch({
        queryText: query,
        searchType: 'text',
        resultCount: answered.firstPageRows,
      });
      await refreshHistory(ctx);
    } catch {
      // Recording the search failed; its results are shown all the same.
    } finally {
      if (current()) {
        patch(ctx, { searching: false });
      }
    }
  };
  void run();
  return () => {
    superseded = true;
  };
}

/** A text search from the library screen, after its own typing delay. */
export function submitLibrarySearch(ctx: AppContext, text: string): void {
  apply(ctx, (state) => ({
    ...state,
    selectedAssetId: null,
    imageSearchPath: null,
    query: text,
    submittedQuery: text,
    searchRound: state.searchRound + 1,
    queryRound: state.queryRound + 1,
    searching: true,
    searchFailure: null,
  }));
}

/**
 * A text search from the home screen: the library is shown at once, the search itself starts
 * a frame later unless another navigation came first.
 */
export async function submitHomeSearch(ctx: AppContext, text: string): Promise<void> {
  const trimmed = text.trim();
  ctx.refs.navigationToken += 1;
  const token = ctx.refs.navigationToken;
  if (trimmed !== '') {
    beginFirstPage(ctx);
  }
  apply(ctx, (state) => ({
    ...state,
    screen: 'library',
    selectedAssetId: null,
    imageSearchPath: null,
    loadingMore: false,
    searchFailure: null,
    query: trimmed,
    queryRound: state.queryRound + 1,
    ...(trimmed !== '' ? { ...NO_RESULTS, searching: true } : {}),
  }));
  await afterNextFrame();
  if (ctx.refs.alive && token === ctx.refs.navigationToken) {
    apply(ctx, (state) => ({
      ...state,
      submittedQuery: trimmed,
      searchRound: state.searchRound + 1,
    }));
  }
}

/**
 * Searches with a reference image; a path without an image extension is ignored. A search that
 * fails shows its failure instead of results, and neither names its image nor is recorded.
 */
export async function runImageSearch(ctx: AppContext, path: string): Promise<void> {
  if (!hasImageExtension(path)) {
    return;
  }
  apply(ctx, (state) => ({
    ...state,
    selectedAssetId: null,
    query: '',
    submittedQuery: '',
    queryRound: state.queryRound + 1,
    imageSearchPath: path,
    searchFailure: null,
    loadingMore: false,
    searching: true,
  }));
  const ticket = beginFirstPage(ctx);
  let assets: AssetView[];
  try {
    assets = await ctx.client.searchImage(path, PAGE_SIZE);
  } catch (reason) {
    if (isCurrentFirstPage(ctx, ticket)) {
      patch(ctx, { ...failedFirstPageFields('image', reason), imageSearchPath: null, searching: false });
    }
    throw reason;
  }
  try {
    if (!isCurrentFirstPage(ctx, ticket)) {
      return;
    }
    // Image results come as one page.
    patch(ctx, listFields(assets, false));
    await ctx.client.recordRecentSearch({
      searchType: 'image',
      referenceImagePath: path,
      resultCount: assets.length,
    });
    await refreshHistory(ctx);
  } finally {
    if (isCurrentFirstPage(ctx, ticket)) {
      patch(ctx, { searching: false });
    }
  }
}

/** The image picker of the library screen. */
export async function pickImageSearch(ctx: AppContext): Promise<void> {
  const path = await ctx.client.openImageSearchDialog();
  if (path !== null) {
    await runImageSearch(ctx, path);
  }
}

/** The image search of the home screen: picker, then the library with the search a frame later. */
export async function homeImageSearch(ctx: AppContext): Promise<void> {
  const path = await ctx.client.openImageSearchDialog();
  // The library is shown only for a search that will run; anything else would leave it waiting.
  if (path === null || !hasImageExtension(path) || !ctx.refs.alive) {
    return;
  }
  ctx.refs.navigationToken += 1;
  const token = ctx.refs.navigationToken;
  beginFirstPage(ctx);
  patch(ctx, { ...NO_RESULTS, screen: 'library', searching: true });
  await afterNextFrame();
  if (ctx.refs.alive && token === ctx.refs.navigationToken) {
    await runImageSearch(ctx, path);
  }
}

/** Files dropped on the window: the first image among them is searched with at once. */
export async function dropImageSearch(ctx: AppContext, paths: string[]): Promise<void> {
  const path = paths.find(hasImageExtension);
  if (path === undefined) {
    return;
  }
  patch(ctx, { screen: 'library' });
  await runImageSearch(ctx, path);
}

export function clearImageSearch(ctx: AppContext): void {
  apply(ctx, (state) => ({
    ...state,
    selectedAssetId: null,
    imageSearchPath: null,
    searchFailure: null,
    loadingMore: false,
    queryRound: state.queryRound + 1,
  }));
}

function canLoadMore(state: AppRootState): boolean {
  return (
    state.imageSearchPath === null &&
    !state.searching &&
    !state.loadingMore &&
    state.hasMoreAssets &&
    state.pageFailure === null
  );
}

/** Asks again for the page that failed. */
export async function retryPage(ctx: AppContext): Promise<void> {
  patch(ctx, { pageFailure: null });
  await loadMore(ctx);
}

/**
 * The next page of the current list. The core pages by rows, and an asset at several locations
 * fills one row per location, so the page starts after the rows answered so far, not after the
 * cards held (see `withFurtherPage`). It is appended only where it was asked for: to the same
 * query's list, under the same first page, ending at the page's offset when it comes. A list
 * replaced meanwhile, by another search or by a reload that ends elsewhere, drops it, since its
 * rows would leave a gap or come twice.
 */
export async function loadMore(ctx: AppContext): Promise<void> {
  const state = ctx.store.get();
  if (!canLoadMore(state)) {
    return;
  }
  const listTicket = ctx.refs.listTicket;
  ctx.refs.pageTicket += 1;
  const pageTicket = ctx.refs.pageTicket;
  const query = state.submittedQuery;
  const offset = state.answeredRows;
  const continuesList = (latest: AppRootState) =>
    ctx.refs.listTicket === listTicket &&
    latest.submittedQuery === query &&
    latest.answeredRows === offset;
  patch(ctx, { loadingMore: true });
  try {
    let page: AssetView[];
    try {
      page = await fetchPage(ctx, query, offset);
    } catch (reason) {
      // The results shown stay; paging waits for the user rather than asking again and again.
      if (continuesList(ctx.store.get())) {
        patch(ctx, { pageFailure: errorText(reason) });
      }
      throw reason;
    }
    apply(ctx, (current) =>
      continuesList(current)
        ? {
            ...current,
            assets: withFurtherPage(current.assets, page),
            answeredRows: offset + page.length,
            hasMoreAssets: page.length === PAGE_SIZE,
          }
        : current,
    );
  } finally {
    if (ctx.refs.pageTicket === pageTicket) {
      patch(ctx, { loadingMore: false });
    }
  }
}
