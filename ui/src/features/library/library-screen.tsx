// `LibraryScreen`: route placeholder until the library screen and its asset drawer are built.
// Its props are the contract `AppRoot` fulfils.

import { useTranslation } from 'react-i18next';
import type { AssetView } from '../../api/types';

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
  query: string;
  submittedQuery: string;
  selectedAsset: AssetView | null;
  onAddFolders: () => void;
  onClearImageSearch: () => void;
  onCloseInspector: () => void;
  /** A file dropped on the search bar. */
  onImageDrop: (path: string) => Promise<void>;
  /** Opens the image picker and searches with the chosen image. */
  onImageSearch: () => Promise<void>;
  onLoadMore: () => Promise<void>;
  /** The typed text, after the screen's own typing delay. */
  onTextSearch: (text: string) => void;
  onSelectAsset: (assetId: string) => Promise<void>;
}

export function LibraryScreen(_props: LibraryScreenProps) {
  const { t } = useTranslation(['library', 'common']);
  return <section className="screen" aria-label={t('shell:nav.library')} />;
}
