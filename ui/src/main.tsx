import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { isInsideShell } from './api/bridge';
import { AppPage } from './app/app-page';
import { applyInitialRoute } from './app/routing';
import { startI18n, translate } from './i18n/i18n';
import './styles/global.css';

const view = applyInitialRoute(window, isInsideShell());

void startI18n().then(() => {
  document.title = translate('common:appName');
  const container = document.getElementById('root');
  // The public landing view of the web presence is not part of the application: any address
  // other than /app renders nothing here.
  if (view === 'app' && container !== null) {
    createRoot(container).render(
      <StrictMode>
        <AppPage />
      </StrictMode>,
    );
  }
});
