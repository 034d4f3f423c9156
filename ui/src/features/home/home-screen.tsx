// `HomeScreen`: route placeholder until the home screen is built. Its props are the contract
// `AppRoot` fulfils.

import { useTranslation } from 'react-i18next';
import type { AssetView, ErrorItem, IndexingSummary, SourceFolder } from '../../api/types';

export interface HomeScreenProps {
  folderCount: number;
  folders: SourceFolder[];
  initialStateLoaded: boolean;
  /** An embedding run is busy or a folder is being scanned. */
  indexingActive: boolean;
  summary: IndexingSummary;
  errorItems: ErrorItem[];
  recentAssets: AssetView[];
  recentSearchTerms: string[];
  onAddFolders: () => void;
  onOpenLibrary: () => void;
  /** Shows the settings screen, where progress and issues are managed. */
  onOpenProgress: () => void;
  /** The picker, then the image search; settles when both are done. */
  onImageSearch: () => Promise<void>;
  /** A home text search; an empty text only shows the library. */
  onSearch: (text: string) => Promise<void>;
}

export function HomeScreen(_props: HomeScreenProps) {
  const { t } = useTranslation(['home', 'common']);
  return <section className="screen" aria-label={t('shell:nav.home')} />;
}
