// The card of failed items: what went wrong, the actions on all items at once, the feedback
// after a reprocessing request, and the items one by one in a fold-out.

import { useTranslation } from 'react-i18next';
import type { ErrorItem, IndexingSummary } from '../../api/types';
import { AlertIcon, RevealIcon, SyncIcon } from '../../components/icons';
import { useCountOptions, useNumberFormat } from '../../i18n/use-locale';
import { occurrenceKeys } from '../../utils/list-keys';
import { shortSettingsPath, useSettingsTexts } from './settings-texts';
import { isReprocessingKey, type SettingsActions } from './use-settings-actions';

export interface ErrorCardProps {
  items: ErrorItem[];
  summary: IndexingSummary;
  actions: SettingsActions;
  onRemoveFailedAssets: (ids: string[]) => Promise<void>;
  onIgnoreErrors: (ids: string[]) => Promise<void>;
  onReprocessErrors: (ids: string[]) => Promise<void>;
}

function ErrorRow({
  item,
  actions,
  onRemoveFailedAssets,
  onIgnoreErrors,
  onReprocessErrors,
}: { item: ErrorItem } & Omit<ErrorCardProps, 'items' | 'summary'>) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const texts = useSettingsTexts();
  const { runningAction, runAction, reprocess, reveal } = actions;
  const busy = runningAction !== null;
  const retryKey = `retry-${item.id}`;
  const title = texts.errorTitle(item);
  return (
    <li className="error-row" aria-label={title}>
      <AlertIcon className="error-row-icon" size={16} />
      <div className="error-row-main">
        <span className="error-row-title">{title}</span>
        <span className="error-row-path muted">
          <span title={item.path ?? item.message}>
            {item.path ? shortSettingsPath(item.path) : item.message}
          </span>
          <button
            type="button"
            className="icon-button icon-button-small"
            aria-label={t('library.actions.openFileLocation')}
            title={t('library.actions.openFileLocation')}
            disabled={busy}
            onClick={() => {
              void reveal(item.path);
            }}
          >
            <RevealIcon size={14} />
          </button>
        </span>
      </div>
      <div className="error-row-actions">
        <button
          type="button"
          className="button button-small"
          disabled={busy}
          onClick={() => reprocess(retryKey, [item.id], onReprocessErrors)}
        >
          {runningAction === retryKey ? t('library.actions.reprocessing') : t('library.actions.retry')}
        </button>
        {item.assetId !== null && (
          <button
            type="button"
            className="button button-small"
            onClick={() => {
              void runAction(`remove-error-${item.id}`, () => onRemoveFailedAssets([item.id]));
            }}
          >
            {t('library.actions.removeAsset')}
          </button>
        )}
        <button
          type="button"
          className="button button-small"
          onClick={() => {
            void runAction(`resolve-${item.id}`, () => onIgnoreErrors([item.id]));
          }}
        >
          {t('library.actions.ignore')}
        </button>
      </div>
    </li>
  );
}

export function ErrorCard({ items, summary, actions, ...handlers }: ErrorCardProps) {
  const { t } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const format = useNumberFormat();
  const counted = useCountOptions();
  const { runningAction, retryFeedback, runAction, reprocess, confirmThenRun } = actions;
  const busy = runningAction !== null;
  const ids = items.map((item) => item.id);
  const keys = occurrenceKeys(ids, (id) => id);
  const withAsset = items.filter((item) => item.assetId !== null).map((item) => item.id);
  const pending = format(summary.pending);

  const title =
    items.length > 0 || retryFeedback === null
      ? t('library.errorsSummaryTitle', counted(items.length))
      : t('library.retryFeedbackTitle', counted(retryFeedback.count));
  const body =
    retryFeedback !== null
      ? t('library.retryFeedbackBody', counted(retryFeedback.count, { pending }))
      : t('library.errorsSummaryBody', counted(items.length, { searchable: format(summary.indexed) }));

  return (
    <section className="error-card" aria-labelledby="settings-errors-title">
      <div className="error-card-head">
        <AlertIcon className="error-card-icon" />
        <div>
          <h3 id="settings-errors-title">{title}</h3>
          <p className="muted">{body}</p>
        </div>
      </div>
      {items.length > 0 && (
        <div className="error-card-toolbar">
          <button
            type="button"
            className="button"
            disabled={busy}
            onClick={() => reprocess('retry-all-errors', ids, handlers.onReprocessErrors)}
          >
            {runningAction === 'retry-all-errors' ? t('library.actions.reprocessing') : t('library.actions.retryAll')}
          </button>
          <button
            type="button"
            className="button"
            disabled={busy}
            onClick={() => {
              void runAction('resolve-all-errors', () => handlers.onIgnoreErrors(ids));
            }}
          >
            {t('library.actions.ignoreAll')}
          </button>
          <button
            type="button"
            className="button button-danger"
            disabled={busy || withAsset.length === 0}
            onClick={() => {
              void confirmThenRun(
                t('library.confirmRemoveFailedAssets', counted(withAsset.length)),
                'remove-all-error-assets',
                () => handlers.onRemoveFailedAssets(withAsset),
              );
            }}
          >
            {t('library.actions.removeFailedFromSearch')}
          </button>
        </div>
      )}
      {retryFeedback !== null && (
        <p className="error-card-feedback" role="status">
          <SyncIcon className={isReprocessingKey(runningAction) ? 'spinning' : undefined} size={15} />
          <strong>{t('library.retryFeedbackTitle', counted(retryFeedback.count))}</strong>
          <span>{t('library.retryFeedbackDetail', { pending })}</span>
        </p>
      )}
      {items.length > 0 && (
        <details className="error-card-details">
          <summary>{t('library.actions.showIssueDetails')}</summary>
          <ul className="error-list">
            {items.map((item, index) => (
              <ErrorRow key={keys[index]} item={item} actions={actions} {...handlers} />
            ))}
          </ul>
          <p className="muted error-card-note">{t('library.errorsScrollable', counted(items.length))}</p>
        </details>
      )}
    </section>
  );
}
