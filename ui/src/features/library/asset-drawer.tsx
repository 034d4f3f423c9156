// `AssetDrawer`: the inspector beside the grid: the image, its tags, path, match score and
// profile, and two actions: show the file in its folder and copy its path.

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { largeImageUrlOf } from '../../api/backend-client';
import { useBackendClient } from '../../api/backend-client-context';
import { writeClipboardText } from '../../api/clipboard';
import type { AssetView } from '../../api/types';
import { CheckIcon, CloseIcon, CopyIcon, ImageIcon, RevealIcon } from '../../components/icons';
import { formatMatchScore } from './asset-card';
import { COPY_CONFIRMATION_MS } from './library-constants';

export interface AssetDrawerProps {
  asset: AssetView;
  /** Slid in; a closed drawer is sliding out and keeps showing its asset meanwhile. */
  open: boolean;
  onClose: () => void;
}

type CopyState = 'idle' | 'copying' | 'copied' | 'failed';

function DrawerContent({ asset, imageUrl, onClose }: { asset: AssetView; imageUrl: string; onClose: () => void }) {
  const { t } = useTranslation('library');
  const client = useBackendClient();
  const [imageFailed, setImageFailed] = useState(false);
  const [opening, setOpening] = useState(false);
  const [revealFailed, setRevealFailed] = useState(false);
  const [copyState, setCopyState] = useState<CopyState>('idle');
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (copyTimer.current !== null) {
        clearTimeout(copyTimer.current);
      }
    };
  }, []);

  const reveal = async () => {
    setOpening(true);
    setRevealFailed(false);
    try {
      await client.revealInFolder(asset.id);
    } catch {
      if (alive.current) {
        setRevealFailed(true);
      }
    } finally {
      if (alive.current) {
        setOpening(false);
      }
    }
  };

  const copy = async () => {
    if (copyTimer.current !== null) {
      clearTimeout(copyTimer.current);
      copyTimer.current = null;
    }
    setCopyState('copying');
    try {
      // The core answers the path as it stores it now, which may be newer than the one shown.
      const path = await client.copyAssetPath(asset.id, asset.path);
      await writeClipboardText(path);
      if (alive.current) {
        setCopyState('copied');
        copyTimer.current = setTimeout(() => {
          copyTimer.current = null;
          setCopyState('idle');
        }, COPY_CONFIRMATION_MS);
      }
    } catch {
      if (alive.current) {
        setCopyState('failed');
      }
    }
  };

  return (
    <>
      <header className="asset-drawer-head">
        <h2 title={asset.fileName}>{asset.fileName}</h2>
        <button
          type="button"
          className="icon-button"
          aria-label={t('inspector.close')}
          title={t('inspector.close')}
          onClick={onClose}
        >
          <CloseIcon />
        </button>
      </header>
      <div className="asset-frame asset-drawer-frame">
        {imageUrl !== '' && !imageFailed ? (
          <img src={imageUrl} alt="" decoding="async" onError={() => setImageFailed(true)} />
        ) : (
          <span className="asset-placeholder">
            <ImageIcon size={34} />
          </span>
        )}
      </div>
      {asset.tags.length > 0 && (
        <div className="asset-tags">
          {asset.tags.map((tag, index) => (
            <span key={`${index}-${tag}`} className="asset-tag">
              {tag}
            </span>
          ))}
        </div>
      )}
      <dl className="asset-drawer-rows">
        <div>
          <dt>{t('inspector.path')}</dt>
          <dd className="asset-drawer-path">{asset.path}</dd>
        </div>
        <div>
          <dt>{t('inspector.match')}</dt>
          <dd>{formatMatchScore(asset.matchScore)}</dd>
        </div>
        <div>
          <dt>{t('inspector.model')}</dt>
          <dd>{asset.modelProfileId}</dd>
        </div>
      </dl>
      <div className="asset-drawer-actions">
        <button
          type="button"
          className="button button-primary"
          disabled={opening}
          onClick={() => {
            void reveal();
          }}
        >
          <RevealIcon size={16} />
          {opening ? t('inspector.opening') : t('inspector.revealInFolder')}
        </button>
        <button
          type="button"
          className="button"
          disabled={copyState === 'copying'}
          onClick={() => {
            void copy();
          }}
        >
          {copyState === 'copied' ? <CheckIcon size={16} /> : <CopyIcon size={16} />}
          {copyState === 'copied' ? t('inspector.copied') : t('inspector.copyPath')}
        </button>
      </div>
      {revealFailed && (
        <p className="error-line" role="alert">
          {t('inspector.actionError')}
        </p>
      )}
      {copyState === 'failed' && (
        <p className="error-line" role="alert">
          {t('inspector.copyError')}
        </p>
      )}
    </>
  );
}

export function AssetDrawer({ asset, open, onClose }: AssetDrawerProps) {
  const imageUrl = largeImageUrlOf(asset);
  return (
    <aside className={`asset-drawer${open ? ' is-open' : ''}`} aria-label={asset.fileName}>
      {/* A new asset or image starts with a clean error line, copy state and image mark. */}
      <DrawerContent key={`${asset.id}\u0000${imageUrl}`} asset={asset} imageUrl={imageUrl} onClose={onClose} />
    </aside>
  );
}
