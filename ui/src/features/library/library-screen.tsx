// `LibraryScreen`: text and image search over the library, a grid of results rendered in batches
// and paged from the core as the user scrolls, and the drawer of the selected asset. The screen
// owns only view state; results, paging and selection belong to `AppRoot`.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { AssetView } from '../../api/types';
import type { SearchFailure } from '../../app/app-state';
import { FolderIcon, Spinner } from '../../components/icons';
import { useReducedMotion } from '../../hooks/use-reduced-motion';
import { occurrenceKeys } from '../../utils/list-keys';
import { AssetCard } from './asset-card';
import { AssetDrawer } from './asset-drawer';
import { CARD_BATCH, TYPING_DEBOUNCE_MS } from './library-constants';
import { LibrarySearchBar } from './library-search-bar';
import { PageFailureRow, SearchFailurePanel } from './search-failure';
import { useAssetDrawer } from './use-asset-drawer';
import { useGridWindow } from './use-grid-window';
import { useResultsScrolling } from './use-results-scrolling';
import './library.css';

export interface LibraryScreenProps {
  assets: AssetView[];
  hasMoreAssets: boolean;
  /** An image file is being dragged over the window. */
  imageDropActive: boolean;
  imageSearchActive: boolean;
  /** The last segment of the reference image's path, when an image search is shown. */
  imageSearchFileName: string | null;
  loadingMore: boolean;
  /** A first page of results is on its way. */
  searching: boolean;
  /** The first page failed: shown instead of results. */
  searchFailure: SearchFailure | null;
  /** A further page failed: shown after the results, with a way to try again. */
  pageFailure: string | null;
  query: string;
  submittedQuery: string;
  /** Changes with every new text or image query: its results are shown from the top. */
  queryRound: number;
  selectedAsset: AssetView | null;
  onAddFolders: () => void;
  onClearImageSearch: () => void;
  onCloseInspector: () => void;
  /** A file dropped on the search bar. */
  onImageDrop: (path: string) => Promise<void>;
  /** Opens the image picker and searches with the chosen image. */
  onImageSearch: () => Promise<void>;
  onLoadMore: () => Promise<void>;
  onRetryPage: () => Promise<void>;
  /** The typed text, after the screen's own typing delay. */
  onTextSearch: (text: string) => void;
  onSelectAsset: (assetId: string) => Promise<void>;
}

const ignoreFailure = () => undefined;

function EmptyResults({ onAddFolders }: { onAddFolders: () => void }) {
  const { t } = useTranslation(['library', 'common']);
  return (
    <div className="library-empty">
      <span className="library-empty-icon">
        <FolderIcon size={30} />
      </span>
      <h2>{t('emptyTitle')}</h2>
      <p className="muted">{t('emptyBody')}</p>
      <div className="library-empty-actions">
        <button type="button" className="button button-primary" onClick={onAddFolders}>
          {t('common:addFolders')}
        </button>
        <button type="button" className="button">
          {t('importLater')}
        </button>
      </div>
    </div>
  );
}

export function LibraryScreen(props: LibraryScreenProps) {
  const { t } = useTranslation(['library', 'common']);
  const { assets, query } = props;
  const reducedMotion = useReducedMotion();
  const [renderedCount, setRenderedCount] = useState(CARD_BATCH);
  const [fieldText, setFieldText] = useState(query);
  const [composing, setComposing] = useState(false);

  // A new query (submitted here, from the home screen, or cleared by an image search) fills the
  // field.
  const [seenQuery, setSeenQuery] = useState(query);
  if (query !== seenQuery) {
    setSeenQuery(query);
    setFieldText(query);
  }
  // A new text or image query starts the grid again from its first batch, at the top, and keeps
  // it there until its results have come: the best matches come first.
  const [seenQueryRound, setSeenQueryRound] = useState(props.queryRound);
  const [toTop, setToTop] = useState(false);
  if (props.queryRound !== seenQueryRound) {
    setSeenQueryRound(props.queryRound);
    setRenderedCount(CARD_BATCH);
    setToTop(true);
  }

  const hasResults = assets.length > 0;
  const hasQuery = query.trim() !== '' || fieldText.trim() !== '';
  // After a failure the user can search again, with other words or another image.
  const searchEnabled =
    hasResults ||
    hasQuery ||
    props.imageSearchActive ||
    props.searching ||
    props.searchFailure !== null;
  const loading = !composing && (props.searching || (searchEnabled && fieldText !== query));
  const imageSearchBlocked = !searchEnabled || props.searching;

  const onTextSearch = useRef(props.onTextSearch);
  onTextSearch.current = props.onTextSearch;
  useEffect(() => {
    if (composing || fieldText === query) {
      return undefined;
    }
    const timer = setTimeout(() => onTextSearch.current(fieldText), TYPING_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [fieldText, query, composing]);

  const resultsRef = useRef<HTMLDivElement | null>(null);
  const [resultsElement, setResultsElement] = useState<HTMLDivElement | null>(null);
  const attachResults = useCallback((element: HTMLDivElement | null) => {
    resultsRef.current = element;
    setResultsElement(element);
  }, []);

  const paging = useRef({ renderedCount, held: assets.length, props });
  paging.current = { renderedCount, held: assets.length, props };
  const askForMore = useCallback(() => {
    const { renderedCount: rendered, held, props: current } = paging.current;
    if (rendered < held) {
      setRenderedCount(Math.min(rendered + CARD_BATCH, held));
    } else if (current.hasMoreAssets && !current.loadingMore) {
      current.onLoadMore().catch(ignoreFailure);
    }
  }, []);
  const anythingMore = useCallback(() => {
    const { renderedCount: rendered, held, props: current } = paging.current;
    return rendered < held || current.hasMoreAssets;
  }, []);
  const scrolling = useResultsScrolling(resultsElement, { anythingMore, askForMore });

  const [frameElement, setFrameElement] = useState<HTMLDivElement | null>(null);
  const [gridElement, setGridElement] = useState<HTMLDivElement | null>(null);
  const renderedTotal = Math.min(renderedCount, assets.length);
  const windowing = useGridWindow(resultsElement, frameElement, gridElement, renderedTotal);
  const onResultsScroll = () => {
    windowing.update();
    scrolling.onScroll();
  };

  useLayoutEffect(() => {
    if (!toTop) {
      return;
    }
    if (resultsElement !== null) {
      resultsElement.scrollTop = 0;
    }
    if (!props.searching) {
      setToTop(false);
    }
  }, [toTop, resultsElement, assets, props.searching]);

  const drawer = useAssetDrawer({
    selectedAsset: props.selectedAsset,
    resultsRef,
    reducedMotion,
    onSelectAsset: props.onSelectAsset,
    onCloseInspector: props.onCloseInspector,
  });

  const selectedId = props.selectedAsset?.id ?? null;
  let results;
  if (hasResults) {
    const rendered = assets.slice(0, renderedTotal);
    const keys = occurrenceKeys(rendered, (asset) => asset.id);
    const { gridWindow } = windowing;
    const start = Math.min(gridWindow?.start ?? 0, renderedTotal);
    const end = Math.min(gridWindow?.end ?? renderedTotal, renderedTotal);
    results = (
      <div
        ref={attachResults}
        className="library-results"
        tabIndex={0}
        onScroll={onResultsScroll}
        onKeyDown={scrolling.onKeyDown}
        onPointerEnter={scrolling.onPointerEnter}
      >
        <div
          ref={setFrameElement}
          className="asset-grid-frame"
          style={{ paddingTop: gridWindow?.before ?? 0, paddingBottom: gridWindow?.after ?? 0 }}
        >
          <div ref={setGridElement} className="asset-grid">
            {rendered.slice(start, end).map((asset, index) => (
              <AssetCard
                key={keys[start + index]}
                asset={asset}
                selected={asset.id === selectedId}
                onSelect={drawer.selectCard}
              />
            ))}
          </div>
        </div>
        <div className="library-loading-row">
          {props.loadingMore && <Spinner />}
          {props.pageFailure !== null && !props.loadingMore && (
            <PageFailureRow
              message={props.pageFailure}
              onRetry={() => props.onRetryPage().catch(ignoreFailure)}
            />
          )}
        </div>
      </div>
    );
  } else if (loading) {
    results = <div className="library-results-empty" />;
  } else if (props.searchFailure !== null) {
    results = <SearchFailurePanel failure={props.searchFailure} />;
  } else {
    results = <EmptyResults onAddFolders={props.onAddFolders} />;
  }

  return (
    <section
      className={`screen library-screen${drawer.shownAsset ? ' has-drawer' : ''}`}
      aria-label={t('shell:nav.library')}
    >
      <div className="library-main">
        <LibrarySearchBar
          fieldText={fieldText}
          searchEnabled={searchEnabled}
          loading={loading}
          imageSearchBlocked={imageSearchBlocked}
          imageSearchActive={props.imageSearchActive}
          imageSearchFileName={props.imageSearchFileName}
          imageDropActive={props.imageDropActive}
          onFieldTextChange={setFieldText}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={(composed) => {
            setComposing(false);
            setFieldText(composed);
          }}
          onImageSearch={props.onImageSearch}
          onImageDrop={props.onImageDrop}
          onClearImageSearch={props.onClearImageSearch}
        />
        {results}
      </div>
      {drawer.shownAsset && (
        <AssetDrawer asset={drawer.shownAsset} open={drawer.drawerOpen} onClose={drawer.closeDrawer} />
      )}
    </section>
  );
}
