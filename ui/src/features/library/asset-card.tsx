// One result of the library grid: the image (or a placeholder), the file name, the tags and the
// match score. Selecting it opens the drawer.

import { memo, useCallback, useState, type KeyboardEvent } from 'react';
import { cardImageUrlOf } from '../../api/backend-client';
import type { AssetView } from '../../api/types';
import { ImageIcon } from '../../components/icons';
import { CARD_MODEL_LABEL } from './library-constants';

/** The score to two decimals; a score the core could not compute shows nothing. */
export function formatMatchScore(score: number | null): string {
  return score === null ? '' : score.toFixed(2);
}

/**
 * The ref of a card's image. An image leaving the page (its card scrolled out of the grid's
 * rendered rows) lets go of its picture at once, so the engine can drop the decoded image without
 * waiting for the element to be collected. A ref may be detached and attached again while the
 * element stays (strict mode does so with every ref), so attaching gives the picture back.
 */
function useImageRef(url: string) {
  return useCallback(
    (element: HTMLImageElement) => {
      if (element.getAttribute('src') !== url) {
        element.setAttribute('src', url);
      }
      return () => element.removeAttribute('src');
    },
    [url],
  );
}

export interface AssetCardProps {
  asset: AssetView;
  selected: boolean;
  onSelect: (asset: AssetView) => void;
}

export const AssetCard = memo(function AssetCard({ asset, selected, onSelect }: AssetCardProps) {
  const url = cardImageUrlOf(asset);
  const imageRef = useImageRef(url);
  // The URL whose image failed: a new URL gets its chance again.
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const showImage = url !== '' && failedUrl !== url;
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onSelect(asset);
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={`asset-card${selected ? ' is-selected' : ''}`}
      data-asset-id={asset.id}
      aria-pressed={selected}
      aria-label={asset.fileName}
      onClick={() => onSelect(asset)}
      onKeyDown={onKeyDown}
    >
      <div className="asset-frame asset-card-frame">
        {showImage ? (
          <img
            ref={imageRef}
            src={url}
            alt=""
            loading="lazy"
            decoding="async"
            onError={() => setFailedUrl(url)}
          />
        ) : (
          <span className="asset-placeholder">
            <ImageIcon size={26} />
          </span>
        )}
      </div>
      <div className="asset-card-body">
        <span className="asset-card-name" title={asset.fileName}>
          {asset.fileName}
        </span>
        {/* Always there, one line high: every card has the same height, as the grid's rows. */}
        <span className="asset-tags">
          {asset.tags.map((tag, index) => (
            <span key={`${index}-${tag}`} className="asset-tag">
              {tag}
            </span>
          ))}
        </span>
        <span className="asset-card-score muted">
          <span>{CARD_MODEL_LABEL}</span>
          <span>{formatMatchScore(asset.matchScore)}</span>
        </span>
      </div>
    </div>
  );
});
