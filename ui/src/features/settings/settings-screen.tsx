// `SettingsScreen`: the image folders and failed items, the search model and interface language,
// the local data folders and, folded away, the model details and runtime. It holds only the
// state of its own actions; all data and every command go through `AppRoot`.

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
import { RevealIcon } from '../../components/icons';
import { changeLanguage } from '../../i18n/i18n';
import { SUPPORTED_LOCALES } from '../../i18n/locale';
import { useCountOptions, useLocale } from '../../i18n/use-locale';
import { AdvancedModelPanel } from './advanced-model-panel';
import { LocalLibraryPanel } from './local-library-panel';
import { searchModeChoices, selectedProfile } from './model-choices';
import { shortSettingsPath, useSettingsTexts } from './settings-texts';
import { useSettingsActions, type SettingsActions } from './use-settings-actions';
import './settings.css';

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

// A failed choice leaves the previous selection shown; there is nothing more to report.
const ignoreFailure = () => undefined;

function AiSearchPanel({
  modelProfiles,
  selectedProfileId,
  onChooseProfile,
}: Pick<SettingsScreenProps, 'modelProfiles' | 'selectedProfileId' | 'onChooseProfile'>) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const texts = useSettingsTexts();
  const locale = useLocale();
  const choices = searchModeChoices(modelProfiles, selectedProfileId);
  const selected = selectedProfile(modelProfiles, selectedProfileId);
  return (
    <section className="panel panel-half settings-panel" aria-labelledby="settings-ai-title">
      <header className="settings-panel-head">
        <div>
          <h2 id="settings-ai-title">{t('aiSearch')}</h2>
          <p className="muted">{t('aiSearchBody')}</p>
        </div>
      </header>
      <div className="settings-rows">
        <label className="settings-row">
          <span className="settings-row-label">{t('searchMode')}</span>
          <select
            className="settings-select"
            value={selected?.id ?? ''}
            onChange={(event) => {
              onChooseProfile(event.target.value).catch(ignoreFailure);
            }}
          >
            {choices.map((profile) => (
              <option key={profile.id} value={profile.id}>
                {texts.profileName(profile)}
              </option>
            ))}
          </select>
        </label>
        <div className="settings-row" role="group" aria-labelledby="settings-language-label">
          <span id="settings-language-label" className="settings-row-label">
            {t('language')}
          </span>
          <div className="settings-segmented">
            {SUPPORTED_LOCALES.map((code) => (
              <button
                key={code}
                type="button"
                className={`chip chip-small${code === locale ? ' is-active' : ''}`}
                aria-pressed={code === locale}
                onClick={() => {
                  void changeLanguage(code);
                }}
              >
                {t(`models:locale.${code}`)}
              </button>
            ))}
          </div>
        </div>
        <div className="settings-row">
          <span className="settings-row-label">{t('privacy')}</span>
          <span>{t('privacyLocal')}</span>
        </div>
      </div>
    </section>
  );
}

function LocalDataPanel({
  databaseStatus,
  runtimeStatus,
  actions,
}: Pick<SettingsScreenProps, 'databaseStatus' | 'runtimeStatus'> & { actions: SettingsActions }) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const counted = useCountOptions();
  const checking = t('common:checking');
  const shown = (path: string | undefined) => (path ? shortSettingsPath(path) : checking);
  let modelFiles = checking;
  if (runtimeStatus !== null) {
    modelFiles =
      runtimeStatus.missingFiles.length > 0
        ? t('modelFiles.missing', counted(runtimeStatus.missingFiles.length))
        : t('modelFiles.installed');
  }
  const rows = [
    { key: 'storage', label: t('storageLocation'), value: shown(databaseStatus?.appDataDir), path: databaseStatus?.appDataDir },
    {
      key: 'models',
      label: t('summary.modelFiles'),
      value: modelFiles,
      path: runtimeStatus?.modelAssetsDir || databaseStatus?.modelsDir,
    },
    { key: 'cache', label: t('cache'), value: shown(databaseStatus?.thumbnailsDir), path: databaseStatus?.thumbnailsDir },
  ];
  return (
    <section className="panel panel-half settings-panel" aria-labelledby="settings-data-title">
      <header className="settings-panel-head">
        <div>
          <h2 id="settings-data-title">{t('localData')}</h2>
          <p className="muted">{t('localDataBody')}</p>
        </div>
      </header>
      <div className="settings-rows">
        {rows.map((row) => (
          <button
            key={row.key}
            type="button"
            className="settings-row settings-path-row"
            title={row.path || undefined}
            disabled={!row.path}
            onClick={() => {
              void actions.reveal(row.path);
            }}
          >
            <span className="settings-row-label">{row.label}</span>
            <span className="settings-path-value">{row.value}</span>
            <RevealIcon size={14} />
          </button>
        ))}
      </div>
      {actions.actionError !== null && (
        <p className="error-line" role="alert">
          {actions.actionError}
        </p>
      )}
    </section>
  );
}

export function SettingsScreen(props: SettingsScreenProps) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const actions = useSettingsActions({
    embeddingBusy: props.embeddingBusy,
    pending: props.summary.pending,
  });
  return (
    <section className="screen settings-screen page-grid" aria-label={t('shell:nav.settings')}>
      <LocalLibraryPanel
        folders={props.folders}
        errorItems={props.errorItems}
        summary={props.summary}
        actions={actions}
        onAddFolders={props.onAddFolders}
        onFindFolder={props.onFindFolder}
        onCheckFolderUpdates={props.onCheckFolderUpdates}
        onRemoveFolder={props.onRemoveFolder}
        onRemoveFailedAssets={props.onRemoveFailedAssets}
        onIgnoreErrors={props.onIgnoreErrors}
        onReprocessErrors={props.onReprocessErrors}
      />
      <AiSearchPanel
        modelProfiles={props.modelProfiles}
        selectedProfileId={props.selectedProfileId}
        onChooseProfile={props.onChooseProfile}
      />
      <LocalDataPanel databaseStatus={props.databaseStatus} runtimeStatus={props.runtimeStatus} actions={actions} />
      <AdvancedModelPanel
        modelProfiles={props.modelProfiles}
        runtimeProviders={props.runtimeProviders}
        scenarioRoutes={props.scenarioRoutes}
        selectedProfileId={props.selectedProfileId}
        selectedProviderId={props.selectedProviderId}
        onChooseProfile={props.onChooseProfile}
        onChooseProvider={props.onChooseProvider}
      />
    </section>
  );
}
