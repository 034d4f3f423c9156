// What the library shows when the core could not answer: a first page that failed takes the
// place of the results, a further page that failed ends them with the message and a way to try
// again.

import { useTranslation } from 'react-i18next';
import type { SearchFailure } from '../../app/app-state';
import { AlertIcon } from '../../components/icons';

export function SearchFailurePanel({ failure }: { failure: SearchFailure }) {
  const { t } = useTranslation('library');
  return (
    <div className="library-empty library-failure" role="alert">
      <span className="library-empty-icon">
        <AlertIcon size={30} />
      </span>
      <h2>{t(`searchFailed.${failure.kind}`)}</h2>
      <p className="muted library-failure-message">{failure.message}</p>
    </div>
  );
}

export function PageFailureRow({ message, onRetry }: { message: string; onRetry: () => void }) {
  const { t } = useTranslation('library');
  return (
    <div className="library-page-failure" role="alert">
      <span className="error-line">{t('pageFailed', { message })}</span>
      <button type="button" className="button" onClick={onRetry}>
        {t('retry')}
      </button>
    </div>
  );
}
