// The settings screen's local-library panel: the added folders with their progress and actions,
// three figures, and the card of failed items.

import { useTranslation } from 'react-i18next';
import type { ErrorItem, IndexingSummary, SourceFolder } from '../../api/types';
import { FolderIcon, RevealIcon, SyncIcon } from '../../components/icons';
import { useNumberFormat } from '../../i18n/use-locale';
import { ErrorCard } from './error-card';
import { shortSettingsPath } from './settings-texts';
import type { SettingsActions } from './use-settings-actions';

export interface LocalLibraryPanelProps {
  folders: SourceFolder[];
  errorItems: ErrorItem[];
  summary: IndexingSummary;
  actions: SettingsActions;
  onAddFolders: () => void;
  onFindFolder: (libraryId: string) => Promise<void>;
  onCheckFolderUpdates: (libraryId: string) => Promise<void>;
  onRemoveFolder: (libraryId: string) => Promise<void>;
  onRemoveFailedAssets: (ids: string[]) => Promise<void>;
  onIgnoreErrors: (ids: string[]) => Promise<void>;
  onReprocessErrors: (ids: string[]) => Promise<void>;
}

/** Done images of a folder: a finished folder counts everything it discovered. */
export function folderProgress(folder: SourceFolder): { done: number; percent: number } {
  const done = folder.status === 'ready' || folder.status === 'error' ? folder.discovered : folder.indexed;
  const percent = folder.discovered > 0 ? Math.round((done / folder.discovered) * 100) : 0;
  return { done, percent };
}

function FolderRow({
  folder,
  actions,
  onFindFolder,
  onCheckFolderUpdates,
  onRemoveFolder,
}: { folder: SourceFolder } & Pick<
  LocalLibraryPanelProps,
  'actions' | 'onFindFolder' | 'onCheckFolderUpdates' | 'onRemoveFolder'
>) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const format = useNumberFormat();
  const { runningAction, runAction, confirmThenRun, reveal } = actions;
  const busy = runningAction !== null;
  const { done, percent } = folderProgress(folder);
  const removeKey = `remove-${folder.id}`;
  const rescanKey = `rescan-${folder.id}`;
  const relocateKey = `relocate-${folder.id}`;
  const removing = runningAction === removeKey;
  const openFolder = t('library.actions.openFolder');

  return (
    <li className="folder-row" aria-label={folder.name}>
      <span className="folder-row-icon">
        <FolderIcon />
      </span>
      <div className="folder-row-main">
        <span className="folder-row-name">{folder.name}</span>
        <span className="folder-row-path muted">
          <span title={folder.path}>{shortSettingsPath(folder.path)}</span>
          <button
            type="button"
            className="icon-button icon-button-small"
            aria-label={`${openFolder}: ${folder.name}`}
            title={openFolder}
            onClick={() => {
              void reveal(folder.path);
            }}
          >
            <RevealIcon size={14} />
          </button>
        </span>
        {removing && (
          <span className="folder-row-removing" role="status">
            <SyncIcon className="spinning" size={14} />
            {t('library.actions.removingFolder')}
          </span>
        )}
        <div className="folder-row-progress">
          <div
            className="progress-bar"
            role="progressbar"
            aria-label={folder.name}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.min(100, percent)}
          >
            <span style={{ width: `${Math.min(100, percent)}%` }} />
          </div>
          <span className="folder-row-count muted">
            {format(done)} / {format(folder.discovered)}
          </span>
        </div>
      </div>
      <div className="folder-row-actions" role="group" aria-label={t('library.folderMenu')}>
        {folder.status === 'missing' && (
          <button
            type="button"
            className="button"
            disabled={busy}
            onClick={() => {
              void runAction(relocateKey, () => onFindFolder(folder.id));
            }}
          >
            {runningAction === relocateKey ? t('library.actions.locatingFolder') : t('library.actions.relocate')}
          </button>
        )}
        <details className="fold-menu">
          <summary className="button">{t('library.actions.manage')}</summary>
          <div className="fold-menu-items">
            <button
              type="button"
              className="button"
              disabled={busy}
              onClick={() => {
                void runAction(rescanKey, () => onCheckFolderUpdates(folder.id));
              }}
            >
              {runningAction === rescanKey ? t('library.actions.checkingFolder') : t('library.actions.rescan')}
            </button>
            <button
              type="button"
              className="button button-danger"
              disabled={busy}
              onClick={() => {
                void confirmThenRun(
                  t('library.confirmRemoveFolder', { name: folder.name }),
                  removeKey,
                  () => onRemoveFolder(folder.id),
                );
              }}
            >
              {removing ? t('library.actions.removingFolder') : t('library.actions.removeFolderIndex')}
            </button>
          </div>
        </details>
      </div>
    </li>
  );
}

export function LocalLibraryPanel(props: LocalLibraryPanelProps) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const format = useNumberFormat();
  const { folders, summary, errorItems, actions } = props;
  const feedbackShown = actions.retryFeedback !== null;
  const metrics = [
    { key: 'searchable', value: summary.indexed, warn: false },
    { key: 'pending', value: summary.pending, warn: false },
    { key: 'errors', value: summary.errors, warn: summary.errors > 0 },
  ];
  return (
    <section className="panel settings-panel settings-library" aria-labelledby="settings-library-title">
      <header className="settings-panel-head">
        <div>
          <h2 id="settings-library-title">{t('library.title')}</h2>
          <p className="muted">{t('library.body')}</p>
        </div>
        <button type="button" className="button button-primary" onClick={props.onAddFolders}>
          {t('common:addLocalFolder')}
        </button>
      </header>

      <h3 className="settings-subheading">{t('library.addedFolders')}</h3>
      {folders.length === 0 ? (
        <div className="settings-empty">
          <p className="settings-empty-title">{t('library.emptyTitle')}</p>
          <p className="muted">{t('library.emptyBody')}</p>
        </div>
      ) : (
        <ul className="folder-list">
          {folders.map((folder) => (
            <FolderRow
              key={folder.id}
              folder={folder}
              actions={actions}
              onFindFolder={props.onFindFolder}
              onCheckFolderUpdates={props.onCheckFolderUpdates}
              onRemoveFolder={props.onRemoveFolder}
            />
          ))}
        </ul>
      )}

      <dl className="settings-metrics">
        {metrics.map(({ key, value, warn }) => (
          <div key={key} className={`settings-metric${warn ? ' is-warning' : ''}`}>
            <dt>{t(`library.metrics.${key}`)}</dt>
            <dd>{format(value)}</dd>
          </div>
        ))}
      </dl>

      {(errorItems.length > 0 || feedbackShown) && (
        <ErrorCard
          items={errorItems}
          summary={summary}
          actions={actions}
          onRemoveFailedAssets={props.onRemoveFailedAssets}
          onIgnoreErrors={props.onIgnoreErrors}
          onReprocessErrors={props.onReprocessErrors}
        />
      )}
    </section>
  );
}
