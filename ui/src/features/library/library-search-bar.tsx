// The library's search bar: the text field, the image-search button, and the bar as a drop
// target for a reference image. Below it, while an image search is shown, the chip that names
// the reference image and clears the search.

import { useState, type DragEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { CloseIcon, ImageIcon, SearchIcon, Spinner } from '../../components/icons';
import { hasDropImageExtension } from './library-constants';

const ignoreFailure = () => undefined;

export interface LibrarySearchBarProps {
  fieldText: string;
  searchEnabled: boolean;
  loading: boolean;
  imageSearchBlocked: boolean;
  imageSearchActive: boolean;
  imageSearchFileName: string | null;
  /** An image file is being dragged over the window. */
  imageDropActive: boolean;
  onFieldTextChange: (text: string) => void;
  onCompositionStart: () => void;
  onCompositionEnd: (composed: string) => void;
  onImageSearch: () => Promise<void>;
  onImageDrop: (path: string) => Promise<void>;
  onClearImageSearch: () => void;
}

/** The local path of a dropped file, where the web view exposes it. */
function droppedPath(file: File): string | null {
  const path = (file as File & { path?: unknown }).path;
  return typeof path === 'string' && path !== '' ? path : null;
}

function carriesFiles(event: DragEvent<HTMLElement>): boolean {
  return Array.from(event.dataTransfer?.types ?? []).includes('Files');
}

export function LibrarySearchBar(props: LibrarySearchBarProps) {
  const { t } = useTranslation(['library', 'common']);
  const [barDragOver, setBarDragOver] = useState(false);
  const dropHighlight = props.imageDropActive || barDragOver;

  const onDragOver = (event: DragEvent<HTMLDivElement>) => {
    if (props.imageSearchBlocked || !carriesFiles(event)) {
      return;
    }
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    setBarDragOver(true);
  };
  const onDragLeave = (event: DragEvent<HTMLDivElement>) => {
    const next = event.relatedTarget;
    if (!(next instanceof Node) || !event.currentTarget.contains(next)) {
      setBarDragOver(false);
    }
  };
  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setBarDragOver(false);
    if (props.imageSearchBlocked) {
      return;
    }
    const path = Array.from(event.dataTransfer?.files ?? [])
      .map(droppedPath)
      .find((candidate): candidate is string => candidate !== null && hasDropImageExtension(candidate));
    if (path !== undefined) {
      props.onImageDrop(path).catch(ignoreFailure);
    }
  };

  const barClasses = [
    'library-search-bar',
    props.searchEnabled ? '' : 'is-disabled',
    props.loading ? 'is-loading' : '',
    dropHighlight ? 'is-drop-target' : '',
  ]
    .filter(Boolean)
    .join(' ');
  const placeholder = props.searchEnabled ? t('placeholders.active') : t('placeholders.disabled');

  return (
    <div className="library-search">
      <div
        className={barClasses}
        onDragEnter={onDragOver}
        onDragOver={onDragOver}
        onDragLeave={onDragLeave}
        onDrop={onDrop}
      >
        <SearchIcon className="library-search-icon" />
        <input
          type="search"
          className="library-search-input"
          value={props.fieldText}
          placeholder={placeholder}
          aria-label={placeholder}
          aria-busy={props.loading}
          disabled={!props.searchEnabled}
          onChange={(event) => props.onFieldTextChange(event.target.value)}
          onCompositionStart={props.onCompositionStart}
          onCompositionEnd={(event) => props.onCompositionEnd(event.currentTarget.value)}
        />
        {props.loading && <Spinner />}
        {dropHighlight && <span className="library-drop-hint">{t('imageDropHint')}</span>}
        <button
          type="button"
          className={`icon-button library-image-button${props.imageSearchActive ? ' is-active' : ''}`}
          aria-label={t('imageSearch')}
          title={t('imageSearch')}
          aria-pressed={props.imageSearchActive}
          disabled={props.imageSearchBlocked}
          onClick={() => {
            props.onImageSearch().catch(ignoreFailure);
          }}
        >
          <ImageIcon />
        </button>
      </div>
      <div className={`progress-line${props.loading ? ' is-running' : ''}`} aria-hidden="true" />
      {props.imageSearchActive && (
        <div className="library-reference-chip">
          <ImageIcon size={15} />
          <span>
            {props.imageSearchFileName !== null
              ? t('imageSearchReference', { fileName: props.imageSearchFileName })
              : t('imageSearch')}
          </span>
          <button
            type="button"
            className="icon-button library-reference-clear"
            aria-label={t('imageSearchClear')}
            title={t('imageSearchClear')}
            onClick={props.onClearImageSearch}
          >
            <CloseIcon size={14} />
          </button>
        </div>
      )}
    </div>
  );
}
