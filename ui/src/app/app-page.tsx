// What the page renders at /app: `AppRoot` under the boundary that replaces a failed render with
// a message and a reload button.

import type { BackendClient } from '../api/backend-client';
import { AppRoot } from './app-root';
import { PageErrorBoundary } from './page-error-boundary';

export interface AppPageProps {
  client?: BackendClient;
  onReload?: () => void;
}

const reloadPage = () => window.location.reload();

export function AppPage({ client, onReload = reloadPage }: AppPageProps) {
  return (
    <PageErrorBoundary onReload={onReload}>
      <AppRoot client={client} />
    </PageErrorBoundary>
  );
}
