// `OnboardingModal`: the three-step dialog through which the user adds image folders, picks the
// indexing priority and starts the first indexing. The step and the open state belong to
// `AppRoot`; the dialog only shows them and calls its actions.

import { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import type { AddLibraryOptions, SourceFolder } from '../../api/types';
import { CheckIcon, CloseIcon, FolderIcon, LockIcon } from '../../components/icons';
import { useDialogFocus } from '../../hooks/use-dialog-focus';
import { useCountOptions } from '../../i18n/use-locale';
import { parseSizeLabel } from './size-label';
import './onboarding.css';

export interface OnboardingModalProps {
  folders: SourceFolder[];
  indexingOptions: AddLibraryOptions;
  open: boolean;
  /** 1 to 3. */
  step: number;
  onBack: () => void;
  onAddFolders: () => Promise<void>;
  onClose: () => void;
  onChangeOptions: (options: AddLibraryOptions) => void;
  onNext: () => Promise<void>;
}

/** The strategies in the order the dialog offers them, with the values the core knows. */
export const PRIORITY_STRATEGIES = [
  { value: 'Recent projects first', label: 'priority.recentProjectsFirst' },
  { value: 'Materials first', label: 'priority.materialsFirst' },
  { value: 'Small files first', label: 'priority.smallFilesFirst' },
  { value: 'Balanced', label: 'priority.balanced' },
] as const;

const STEPS = [1, 2, 3] as const;

// A failing picker or command is the action's concern; the dialog simply stays on its step.
const ignoreFailure = () => undefined;

function FolderSizeLabel({ label }: { label: string }) {
  const { t } = useTranslation(['onboarding', 'common']);
  const counted = useCountOptions();
  const parsed = parseSizeLabel(label);
  switch (parsed.kind) {
    case 'scanning':
      return <>{t('common:sizeLabel.scanning')}</>;
    case 'files':
      return <>{t('common:units.files', counted(parsed.count))}</>;
    case 'text':
      return <>{parsed.text}</>;
  }
}

function ChooseFoldersStep({ folders, onAddFolders }: Pick<OnboardingModalProps, 'folders' | 'onAddFolders'>) {
  const { t } = useTranslation(['onboarding', 'common']);
  const addFolders = () => {
    onAddFolders().catch(ignoreFailure);
  };
  return (
    <section className="onboarding-step" aria-labelledby="onboarding-step-heading">
      <h3 id="onboarding-step-heading">{t('chooseFolders.title')}</h3>
      <p className="muted">{t('chooseFolders.body')}</p>
      {folders.length === 0 ? (
        <button
          type="button"
          className="onboarding-dropzone"
          aria-label={t('common:addFolder')}
          onClick={addFolders}
        >
          <FolderIcon size={28} />
          <span className="onboarding-dropzone-title">{t('chooseFolders.emptyTitle')}</span>
          <span className="muted">{t('chooseFolders.emptyBody')}</span>
        </button>
      ) : (
        <>
          <ul className="onboarding-folders">
            {folders.map((folder) => (
              <li key={folder.id} className="onboarding-folder" data-selected={folder.selected}>
                <span className={`onboarding-check${folder.selected ? ' is-on' : ''}`}>
                  {folder.selected && <CheckIcon size={14} />}
                </span>
                <FolderIcon className="onboarding-folder-icon" />
                <span className="onboarding-folder-text">
                  <span className="onboarding-folder-name">{folder.name}</span>
                  <span className="onboarding-folder-path muted" title={folder.path}>
                    {folder.path}
                  </span>
                </span>
                <span className="onboarding-folder-size muted">
                  <FolderSizeLabel label={folder.sizeLabel} />
                </span>
              </li>
            ))}
          </ul>
          <button type="button" className="button" onClick={addFolders}>
            {t('common:addFolder')}
          </button>
        </>
      )}
    </section>
  );
}

function PriorityStep({
  indexingOptions,
  onChangeOptions,
}: Pick<OnboardingModalProps, 'indexingOptions' | 'onChangeOptions'>) {
  const { t } = useTranslation(['onboarding', 'common']);
  return (
    <section className="onboarding-step" aria-labelledby="onboarding-step-heading">
      <h3 id="onboarding-step-heading">{t('priority.title')}</h3>
      <p className="muted">{t('priority.body')}</p>
      <div className="onboarding-chips">
        {PRIORITY_STRATEGIES.map(({ value, label }) => {
          const active = indexingOptions.priorityStrategy === value;
          return (
            <button
              key={value}
              type="button"
              className={`chip${active ? ' is-active' : ''}`}
              aria-pressed={active}
              onClick={() => onChangeOptions({ ...indexingOptions, priorityStrategy: value })}
            >
              {t(label)}
            </button>
          );
        })}
      </div>
    </section>
  );
}

function ConfirmStep({ selectedCount, strategyLabel }: { selectedCount: number; strategyLabel: string }) {
  const { t } = useTranslation(['onboarding', 'common']);
  const counted = useCountOptions();
  const rows = [
    { title: t('confirm.folders'), value: t('confirm.folderCount', counted(selectedCount)), state: t('common:status.ready') },
    { title: t('confirm.priority'), value: strategyLabel, state: t('common:status.ready') },
    { title: t('confirm.privacy'), value: t('confirm.privacyBody'), state: t('common:status.local') },
  ];
  return (
    <section className="onboarding-step" aria-labelledby="onboarding-step-heading">
      <h3 id="onboarding-step-heading">{t('confirm.title')}</h3>
      <p className="muted">{t('confirm.body')}</p>
      <dl className="onboarding-summary">
        {rows.map((row) => (
          <div key={row.title} className="onboarding-summary-row">
            <dt>{row.title}</dt>
            <dd>{row.value}</dd>
            <dd className="onboarding-summary-state">{row.state}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

export function OnboardingModal({
  folders,
  indexingOptions,
  open,
  step,
  onBack,
  onAddFolders,
  onClose,
  onChangeOptions,
  onNext,
}: OnboardingModalProps) {
  const { t } = useTranslation(['onboarding', 'common']);
  const dialogRef = useRef<HTMLDivElement | null>(null);
  useDialogFocus(dialogRef, open);
  if (!open) {
    return null;
  }
  const selectedCount = folders.filter((folder) => folder.selected).length;
  const strategy = PRIORITY_STRATEGIES.find(
    (candidate) => candidate.value === indexingOptions.priorityStrategy,
  );
  // A strategy the dialog does not offer can only come from the core; it is shown as it is.
  const strategyLabel = strategy ? t(strategy.label) : indexingOptions.priorityStrategy;

  const addsFolders = step === 1 && selectedCount === 0;
  const primaryLabel = addsFolders
    ? t('common:addFolder')
    : step === 3
      ? t('startIndexing')
      : t('common:continue');
  const primaryAction = addsFolders ? onAddFolders : onNext;

  return (
    <div className="modal-overlay">
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby="onboarding-title"
        data-component="onboarding-modal"
        className="modal onboarding"
      >
        <header className="modal-head">
          <h2 id="onboarding-title">{t('title')}</h2>
          <button
            type="button"
            className="icon-button"
            aria-label={t('closeSetup')}
            title={t('closeSetup')}
            onClick={onClose}
          >
            <CloseIcon />
          </button>
        </header>
        <ol className="onboarding-steps">
          {STEPS.map((number) => (
            <li
              key={number}
              className={number === step ? 'is-current' : number < step ? 'is-done' : undefined}
              aria-current={number === step ? 'step' : undefined}
            >
              {number}
            </li>
          ))}
        </ol>
        {step === 1 && <ChooseFoldersStep folders={folders} onAddFolders={onAddFolders} />}
        {step === 2 && (
          <PriorityStep indexingOptions={indexingOptions} onChangeOptions={onChangeOptions} />
        )}
        {step === 3 && <ConfirmStep selectedCount={selectedCount} strategyLabel={strategyLabel} />}
        <footer className="onboarding-foot">
          <p className="onboarding-privacy muted">
            <LockIcon size={15} />
            <span>{t('privacyNote')}</span>
          </p>
          <div className="onboarding-buttons">
            <button type="button" className="button" disabled={step === 1} onClick={onBack}>
              {t('common:back')}
            </button>
            <button
              type="button"
              className="button button-primary"
              onClick={() => {
                primaryAction().catch(ignoreFailure);
              }}
            >
              {primaryLabel}
            </button>
          </div>
        </footer>
      </div>
    </div>
  );
}
