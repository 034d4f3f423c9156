// The home screen's recent activity: the last search terms, each a shortcut to search again, and
// the assets viewed last.

import { useTranslation } from 'react-i18next';
import { cardImageUrlOf } from '../../api/backend-client';
import type { AssetView } from '../../api/types';
import { ChevronIcon, ClockIcon } from '../../components/icons';
import { occurrenceKeys } from '../../utils/list-keys';

const SHOWN = 4;

/** Kinds with a placeholder colour of their own; any other kind takes the neutral one. */
const KINDS_WITH_COLOUR = new Set(['room', 'wood', 'marble', 'lamp', 'chair', 'rug']);

export interface RecentCardProps {
  recentAssets: AssetView[];
  recentSearchTerms: string[];
  onOpenLibrary: () => void;
  onSearchTerm: (term: string) => void;
}

function RecentAssetImage({ asset }: { asset: AssetView }) {
  const url = cardImageUrlOf(asset);
  if (!url) {
    const kind = KINDS_WITH_COLOUR.has(asset.kind) ? asset.kind : 'other';
    return <span className={`recent-asset-image kind-placeholder kind-${kind}`} data-kind={asset.kind} />;
  }
  return <img className="recent-asset-image" src={url} alt="" loading="lazy" decoding="async" />;
}

function ViewAllLink({ onOpenLibrary }: { onOpenLibrary: () => void }) {
  const { t } = useTranslation(['home', 'common']);
  return (
    <button type="button" className="link-button" onClick={onOpenLibrary}>
      {t('recent.viewAll')}
      <ChevronIcon size={14} />
    </button>
  );
}

export function RecentCard({ recentAssets, recentSearchTerms, onOpenLibrary, onSearchTerm }: RecentCardProps) {
  const { t } = useTranslation(['home', 'common']);
  const terms = recentSearchTerms.slice(0, SHOWN);
  const assets = recentAssets.slice(0, SHOWN);
  const termKeys = occurrenceKeys(terms, (term) => term);
  const assetKeys = occurrenceKeys(assets, (asset) => asset.id);
  return (
    <section className="home-card home-recent">
      <div className="home-recent-block" role="group" aria-labelledby="home-recent-searches">
        <div className="home-recent-head">
          <h2 id="home-recent-searches">
            <span className="home-kicker">{t('recent.title')}</span>
            {t('recent.searchesTitle')}
          </h2>
        </div>
        {terms.length === 0 ? (
          <p className="muted">{t('recent.emptySearches')}</p>
        ) : (
          <ul className="recent-terms">
            {terms.map((term, index) => (
              <li key={termKeys[index]}>
                <button type="button" className="recent-term" onClick={() => onSearchTerm(term)}>
                  <ClockIcon size={15} />
                  <span className="recent-term-text">{term}</span>
                  <span className="recent-term-action">{t('recent.searchAction')}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <ViewAllLink onOpenLibrary={onOpenLibrary} />
      </div>
      <div className="home-recent-block" role="group" aria-labelledby="home-recent-assets">
        <div className="home-recent-head">
          <h2 id="home-recent-assets">{t('recent.assetsTitle')}</h2>
          <ViewAllLink onOpenLibrary={onOpenLibrary} />
        </div>
        {assets.length === 0 ? (
          <p className="muted">{t('recent.emptyAssets')}</p>
        ) : (
          <ul className="recent-assets">
            {assets.map((asset, index) => (
              <li key={assetKeys[index]} className="recent-asset">
                <RecentAssetImage asset={asset} />
                <span className="recent-asset-name" title={asset.fileName}>
                  {asset.fileName}
                </span>
                <span className="recent-asset-meta muted">
                  {asset.tags.length > 0 ? asset.tags.slice(0, 2).join(' · ') : t('recent.defaultAssetMeta')}
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
