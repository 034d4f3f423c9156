// `HomeScreen`: the first screen. Before the initial state is loaded it is empty; without folders
// it invites the user to add some; with folders it is the dashboard: search, counters, progress,
// open issues and recent activity. It holds no application data of its own.

import { useTranslation } from 'react-i18next';
import type { AssetView, ErrorItem, IndexingSummary, SourceFolder } from '../../api/types';
import {
  AlertIcon,
  CheckIcon,
  FolderIcon,
  ImageIcon,
  SearchIcon,
  SparkIcon,
  SyncIcon,
} from '../../components/icons';
import { useCountOptions, useNumberFormat } from '../../i18n/use-locale';
import { occurrenceKeys } from '../../utils/list-keys';
import { shortenPath } from '../../utils/shorten-path';
import { currentFolder, dashboardFigures } from './dashboard-figures';
import { RecentCard } from './recent-card';
import { useHomeSearch, type HomeSearch } from './use-home-search';
import './home.css';

export interface HomeScreenProps {
  folderCount: number;
  folders: SourceFolder[];
  initialStateLoaded: boolean;
  /** An embedding run is busy or a folder is being scanned. */
  indexingActive: boolean;
  summary: IndexingSummary;
  errorItems: ErrorItem[];
  recentAssets: AssetView[];
  recentSearchTerms: string[];
  onAddFolders: () => void;
  onOpenLibrary: () => void;
  /** Shows the settings screen, where progress and issues are managed. */
  onOpenProgress: () => void;
  /** The picker, then the image search; settles when both are done. */
  onImageSearch: () => Promise<void>;
  /** A home text search; an empty text only shows the library. */
  onSearch: (text: string) => Promise<void>;
}

/** Paths longer than this are shortened to their end. */
const HOME_PATH_LENGTH = 70;
const ISSUES_SHOWN = 3;

function FirstUseView({ onAddFolders }: { onAddFolders: () => void }) {
  const { t } = useTranslation(['home', 'common']);
  const steps = [
    { title: 'empty.foldersTitle', body: 'empty.foldersBody', Icon: FolderIcon },
    { title: 'empty.indexingTitle', body: 'empty.indexingBody', Icon: SyncIcon },
    { title: 'empty.searchTitle', body: 'empty.searchBody', Icon: SearchIcon },
  ] as const;
  return (
    <div className="home-first-use">
      <p className="home-kicker">{t('empty.kicker')}</p>
      <h1>{t('empty.title')}</h1>
      <p className="home-first-use-body muted">{t('empty.body')}</p>
      <button type="button" className="button button-primary home-first-use-action" onClick={onAddFolders}>
        {t('empty.primaryAction')}
      </button>
      <ol className="home-steps" aria-label={t('empty.stepsLabel')}>
        {steps.map(({ title, body, Icon }) => (
          <li key={title} className="home-step">
            <span className="home-step-icon">
              <Icon />
            </span>
            <h2>{t(title)}</h2>
            <p className="muted">{t(body)}</p>
          </li>
        ))}
      </ol>
    </div>
  );
}

function SearchCard({ search }: { search: HomeSearch }) {
  const { t } = useTranslation(['home', 'common']);
  const { searching, fieldProps, onSubmit, submit, searchImage } = search;
  const popularTerms = t('popularTerms', { returnObjects: true }) as unknown;
  const terms = Array.isArray(popularTerms) ? (popularTerms as string[]) : [];
  return (
    <section className="home-card home-search" aria-labelledby="home-search-title">
      <h2 id="home-search-title">{t('searchTitle')}</h2>
      <form className="home-search-form" role="search" onSubmit={onSubmit}>
        <SearchIcon className="home-search-icon" />
        <input
          type="search"
          className="home-search-input"
          placeholder={t('searchPlaceholder')}
          aria-label={t('searchPlaceholder')}
          {...fieldProps}
        />
        <button
          type="button"
          className="button home-image-button"
          onClick={() => {
            void searchImage();
          }}
        >
          <ImageIcon size={16} />
          <span>{t('imageSearchButton')}</span>
        </button>
        <button type="submit" className="button button-primary">
          {t('searchButton')}
        </button>
      </form>
      <div className="home-search-feedback">
        <div className={`progress-line${searching ? ' is-running' : ''}`} aria-hidden="true" />
        <p className="home-search-status muted" role="status">
          {searching ? t('searching') : '\u00a0'}
        </p>
      </div>
      <div className="home-popular">
        <span className="muted">{t('popularLabel')}</span>
        {terms.map((term) => (
          <button key={term} type="button" className="chip chip-small" onClick={() => submit(term)}>
            {term}
          </button>
        ))}
      </div>
    </section>
  );
}

function Dashboard(props: HomeScreenProps) {
  const { t } = useTranslation(['home', 'common']);
  const format = useNumberFormat();
  const counted = useCountOptions();
  const { summary, indexingActive, errorItems, onOpenLibrary, onOpenProgress } = props;
  const figures = dashboardFigures(summary, props.folderCount, errorItems.length);
  const shownIssues = errorItems.slice(0, ISSUES_SHOWN);
  const issueKeys = occurrenceKeys(shownIssues, (item) => item.id);
  const folder = currentFolder(props.folders);
  const search = useHomeSearch({
    onSearch: props.onSearch,
    onOpenLibrary,
    onImageSearch: props.onImageSearch,
  });

  const counters = [
    { key: 'searchable', value: summary.indexed, onClick: onOpenLibrary, Icon: CheckIcon, spin: false },
    { key: 'indexing', value: summary.pending, onClick: onOpenProgress, Icon: SyncIcon, spin: indexingActive },
    { key: 'today', value: figures.total, onClick: onOpenProgress, Icon: ImageIcon, spin: false },
    { key: 'issues', value: summary.errors, onClick: onOpenProgress, Icon: AlertIcon, spin: false },
  ] as const;

  let progressTitle: string;
  let progressBody: string;
  if (indexingActive) {
    progressTitle = t('progress.title');
    progressBody = folder
      ? t('progress.processing', { path: folder.path })
      : t('progress.noFolderBody');
  } else if (summary.pending > 0) {
    progressTitle = t('progress.pendingTitle');
    progressBody = t('progress.pendingBody', counted(summary.pending));
  } else if (summary.errors > 0) {
    progressTitle = t('progress.issueTitle');
    progressBody = t('progress.issueBody', counted(summary.errors));
  } else {
    progressTitle = t('progress.completeTitle');
    progressBody = t('progress.completeBody');
  }

  return (
    <div className="home-dashboard">
      <header className="home-greeting">
        <h1>{t('greeting')}</h1>
        <p className="muted">{t('greetingBody')}</p>
      </header>

      <SearchCard search={search} />

      <div className="home-counters" role="group" aria-label={t('statsLabel')}>
        {counters.map(({ key, value, onClick, Icon, spin }) => (
          <button key={key} type="button" className={`home-counter home-counter-${key}`} onClick={onClick}>
            <span className="home-counter-label">
              <Icon className={spin ? 'spinning' : undefined} size={16} />
              {t(`stats.${key}.label`)}
            </span>
            <span className="home-counter-value">
              <strong>{format(value)}</strong> <span className="muted">{t(`stats.${key}.unit`)}</span>
            </span>
          </button>
        ))}
      </div>

      <div className="home-columns">
        <section className="home-card home-progress" aria-labelledby="home-progress-title">
          <div className="home-progress-head">
            <div>
              <h2 id="home-progress-title">{progressTitle}</h2>
              <p className="muted home-progress-body" title={indexingActive && folder ? folder.path : undefined}>
                {progressBody}
              </p>
            </div>
            <strong className="home-progress-percent">{figures.shownPercentage}%</strong>
          </div>
          <div
            className="progress-bar"
            role="progressbar"
            aria-labelledby="home-progress-title"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={figures.shownPercentage}
          >
            <span style={{ width: `${figures.shownPercentage}%` }} />
          </div>
          <p className="home-progress-line muted">
            <span>{t('progress.processed', counted(figures.processed))}</span>
            <span>{t('progress.pending', counted(summary.pending))}</span>
            <span className="home-progress-available">
              <SparkIcon size={14} />
              {t('progress.availableNow')}
            </span>
          </p>
          <button type="button" className="button" onClick={onOpenProgress}>
            {t('progress.viewDetails')}
          </button>
        </section>

        {figures.issueCount > 0 && (
          <section className="home-card home-issues" aria-labelledby="home-issues-title">
            <div className="home-issues-head">
              <AlertIcon className="home-issues-icon" />
              <div>
                <h2 id="home-issues-title">{t('issues.title', counted(figures.issueCount))}</h2>
                <p className="muted">{t('issues.body', { searchable: format(summary.indexed) })}</p>
              </div>
              <button type="button" className="button" onClick={onOpenProgress}>
                {t('issues.viewDetails')}
              </button>
            </div>
            {errorItems.length === 0 ? (
              <p className="muted">{t('issues.collecting')}</p>
            ) : (
              <ul className="home-issue-list">
                {shownIssues.map((item, index) => {
                  const where = item.path ? item.path : item.message;
                  return (
                    <li key={issueKeys[index]} title={where}>
                      <span className="home-issue-title">{t('issues.itemTitle')}</span>
                      <span className="muted home-issue-path">
                        {item.path ? shortenPath(item.path, HOME_PATH_LENGTH) : item.message}
                      </span>
                    </li>
                  );
                })}
              </ul>
            )}
          </section>
        )}
      </div>

      <RecentCard
        recentAssets={props.recentAssets}
        recentSearchTerms={props.recentSearchTerms}
        onOpenLibrary={onOpenLibrary}
        onSearchTerm={search.submit}
      />
    </div>
  );
}

export function HomeScreen(props: HomeScreenProps) {
  const { t } = useTranslation(['home', 'common']);
  let content = null;
  if (props.initialStateLoaded) {
    content =
      props.folderCount === 0 ? <FirstUseView onAddFolders={props.onAddFolders} /> : <Dashboard {...props} />;
  }
  return (
    <section className="screen home-screen" aria-label={t('shell:nav.home')}>
      {content}
    </section>
  );
}
