// The last line of defence of the page: a view that throws while rendering (a record the core
// sent without a field a view lists, say) would otherwise leave the window blank. The page then
// shows a short message and a button that loads it again, which reads everything anew.

import { Component, type ErrorInfo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

export interface PageErrorBoundaryProps {
  /** Loads the page again. */
  onReload: () => void;
  children: ReactNode;
}

function PageErrorMessage({ onReload }: { onReload: () => void }) {
  const { t } = useTranslation('common');
  return (
    <div className="page-error" role="alert">
      <p>{t('pageError.message')}</p>
      <button type="button" className="button button-primary" onClick={onReload}>
        {t('pageError.reload')}
      </button>
    </div>
  );
}

export class PageErrorBoundary extends Component<PageErrorBoundaryProps, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('The page stopped rendering', error, info.componentStack);
  }

  override render() {
    if (this.state.failed) {
      return <PageErrorMessage onReload={this.props.onReload} />;
    }
    return this.props.children;
  }
}
