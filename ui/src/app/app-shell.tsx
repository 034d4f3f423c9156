// `AppShell`: the frame around every screen: the sidebar with brand, navigation and foot, and the
// main area with the top bar of the library and settings screens.

import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { Screen } from './app-state';
import {
  BrandMark,
  FeedbackIcon,
  HomeIcon,
  LibraryIcon,
  SettingsIcon,
} from './shell-icons';
import './app-shell.css';

export interface AppShellProps {
  screen: Screen;
  onNavigate: (screen: Screen) => void;
  /** Opens the onboarding dialog. */
  onAddFolders: () => void;
  /** While a modal dialog is open, the frame and its screens take no input and no focus. */
  inert?: boolean;
  children: ReactNode;
}

const NAVIGATION = [
  { screen: 'home', label: 'nav.home', Icon: HomeIcon },
  { screen: 'library', label: 'nav.library', Icon: LibraryIcon },
  { screen: 'settings', label: 'nav.settings', Icon: SettingsIcon },
] as const;

function TopBar({ screen, onAddFolders }: { screen: 'library' | 'settings'; onAddFolders: () => void }) {
  const { t } = useTranslation(['shell', 'models']);
  return (
    <header className="top-bar">
      <div className="top-bar-titles">
        <h1>{t(`screens.${screen}.title`)}</h1>
        <p>{t(`screens.${screen}.subtitle`)}</p>
      </div>
      {screen === 'library' && (
        <button type="button" className="button button-primary" onClick={onAddFolders}>
          {t('common:addLocalFolder')}
        </button>
      )}
    </header>
  );
}

export function AppShell({ screen, onNavigate, onAddFolders, inert = false, children }: AppShellProps) {
  const { t } = useTranslation(['shell', 'models']);
  const workspaceName = t('workspaceName');
  return (
    <div className={`app-shell${screen === 'library' ? ' fits-viewport' : ''}`} inert={inert}>
      <aside className="sidebar">
        <div className="sidebar-brand">
          <BrandMark />
          <span>{t('common:appName')}</span>
        </div>
        <nav className="sidebar-nav" aria-label={t('primaryNav')}>
          {NAVIGATION.map(({ screen: target, label, Icon }) => {
            const current = target === screen;
            return (
              <button
                key={target}
                type="button"
                className="nav-item"
                aria-current={current ? 'page' : undefined}
                onClick={() => onNavigate(target)}
              >
                <Icon filled={current} />
                <span>{t(label)}</span>
              </button>
            );
          })}
        </nav>
        <div className="sidebar-foot">
          <div className="sidebar-health">
            <span className="health-dot" aria-hidden="true" />
            <div>
              <p>{t('libraryHealthy')}</p>
              <p className="muted">{t('lastUpdatedNow')}</p>
            </div>
          </div>
          <button type="button" className="feedback-button">
            <FeedbackIcon />
            <span>{t('feedback')}</span>
          </button>
          <div className="workspace">
            <span className="workspace-letter" aria-hidden="true">
              {Array.from(workspaceName)[0] ?? ''}
            </span>
            <div>
              <p>{workspaceName}</p>
              <p className="muted">{t('workspacePlan')}</p>
            </div>
          </div>
        </div>
      </aside>
      <main className="main-area">
        {screen !== 'home' && <TopBar screen={screen} onAddFolders={onAddFolders} />}
        <div className="screen-area">{children}</div>
      </main>
    </div>
  );
}
