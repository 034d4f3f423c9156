// `SettingsScreen`: route placeholder until the settings screen is built. Its props are the
// contract `AppRoot` fulfils.

import { useTranslation } from 'react-i18next';
import type {
  DatabaseStatus,
  ErrorItem,
  IndexingSummary,
  ModelProfile,
  ModelRuntimeStatus,
  RuntimeProvider,
  ScenarioRoute,
  SourceFolder,
} from '../../api/types';

export interface SettingsScreenProps {
  databaseStatus: DatabaseStatus | null;
  embeddingBusy: boolean;
  errorItems: ErrorItem[];
  folders: SourceFolder[];
  modelProfiles: ModelProfile[];
  runtimeProviders: RuntimeProvider[];
  runtimeStatus: ModelRuntimeStatus | null;
  scenarioRoutes: ScenarioRoute[];
  selectedProfileId: string;
  selectedProviderId: string;
  summary: IndexingSummary;
  onAddFolders: () => void;
  onFindFolder: (libraryId: string) => Promise<void>;
  onRemoveFailedAssets: (ids: string[]) => Promise<void>;
  onRemoveFolder: (libraryId: string) => Promise<void>;
  onIgnoreErrors: (ids: string[]) => Promise<void>;
  onCheckFolderUpdates: (libraryId: string) => Promise<void>;
  onReprocessErrors: (ids: string[]) => Promise<void>;
  onChooseProfile: (profileId: string) => Promise<void>;
  onChooseProvider: (providerId: string) => Promise<void>;
}

export function SettingsScreen(_props: SettingsScreenProps) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  return <section className="screen" aria-label={t('shell:nav.settings')} />;
}
