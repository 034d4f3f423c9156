// The folded panel of model details: the offered profiles and the runtime providers to choose
// from, and the facts of the selected profile.

import { useTranslation } from 'react-i18next';
import type { ModelProfile, RuntimeProvider, ScenarioRoute } from '../../api/types';
import { ChevronIcon } from '../../components/icons';
import { offeredProfiles, selectedProfile } from './model-choices';
import { useSettingsTexts } from './settings-texts';

/** A provider of another platform, never offered here. */
const HIDDEN_PROVIDER_ID = 'coreml';

export interface AdvancedModelPanelProps {
  modelProfiles: ModelProfile[];
  runtimeProviders: RuntimeProvider[];
  scenarioRoutes: ScenarioRoute[];
  selectedProfileId: string;
  selectedProviderId: string;
  onChooseProfile: (profileId: string) => Promise<void>;
  onChooseProvider: (providerId: string) => Promise<void>;
}

// A failed choice leaves the previous selection marked; there is nothing more to report.
const ignoreFailure = () => undefined;

export function AdvancedModelPanel(props: AdvancedModelPanelProps) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const texts = useSettingsTexts();
  const profile = selectedProfile(props.modelProfiles, props.selectedProfileId);
  const provider = props.runtimeProviders.find((candidate) => candidate.id === props.selectedProviderId);
  const offered = offeredProfiles(props.modelProfiles);
  const providers = props.runtimeProviders.filter((candidate) => candidate.id !== HIDDEN_PROVIDER_ID);
  const enabledRoutes = props.scenarioRoutes.filter((route) => route.enabled).length;
  const none = t('common:none');

  const details = profile
    ? [
        { label: t('fields.model'), value: profile.modelName },
        { label: t('fields.version'), value: profile.modelVersion },
        { label: t('fields.dimensions'), value: profile.embeddingDim === null ? none : String(profile.embeddingDim) },
        { label: t('fields.modalities'), value: profile.modalities.map(texts.modality).join(' + ') },
        { label: t('scenarioRoutes'), value: String(enabledRoutes) },
      ]
    : [];

  return (
    <details className="panel settings-panel settings-advanced">
      <summary className="settings-advanced-summary">
        <span>
          <span className="settings-advanced-title">{t('advanced.title')}</span>
          <span className="muted">{t('advanced.body')}</span>
        </span>
        <ChevronIcon className="settings-advanced-chevron" />
      </summary>
      <div className="settings-advanced-body">
        <dl className="settings-facts">
          <div>
            <dt>{t('fields.model')}</dt>
            <dd>{profile ? `${texts.profileName(profile)} · ${texts.profileRole(profile)}` : none}</dd>
          </div>
          <div>
            <dt>{t('runtimeProvider')}</dt>
            <dd>{provider ? provider.label : props.selectedProviderId}</dd>
          </div>
        </dl>

        <h3 className="settings-subheading">{t('modelProfiles')}</h3>
        <div className="settings-choices">
          {offered.map((candidate) => {
            const chosen = candidate.id === profile?.id;
            return (
              <button
                key={candidate.id}
                type="button"
                className={`settings-choice${chosen ? ' is-active' : ''}`}
                data-profile-id={candidate.id}
                aria-pressed={chosen}
                onClick={() => {
                  props.onChooseProfile(candidate.id).catch(ignoreFailure);
                }}
              >
                <span className="settings-choice-name">{texts.profileName(candidate)}</span>
                <span className="muted">{texts.profileRole(candidate)}</span>
              </button>
            );
          })}
        </div>

        <h3 className="settings-subheading">{t('runtimeProvider')}</h3>
        <div className="settings-choices settings-providers">
          {providers.map((candidate) => {
            const chosen = candidate.id === props.selectedProviderId;
            return (
              <button
                key={candidate.id}
                type="button"
                className={`chip${chosen ? ' is-active' : ''}`}
                data-provider-id={candidate.id}
                aria-pressed={chosen}
                disabled={!candidate.available}
                title={
                  candidate.available
                    ? candidate.label
                    : t('unavailableProvider', { provider: candidate.label })
                }
                onClick={() => {
                  props.onChooseProvider(candidate.id).catch(ignoreFailure);
                }}
              >
                {candidate.label}
              </button>
            );
          })}
        </div>

        {details.length > 0 && (
          <dl className="settings-facts settings-profile-details">
            {details.map((row) => (
              <div key={row.label}>
                <dt>{row.label}</dt>
                <dd>{row.value}</dd>
              </div>
            ))}
          </dl>
        )}
      </div>
    </details>
  );
}
