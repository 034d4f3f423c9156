import { describe, expect, it } from 'vitest';
import { NAMESPACES, textTables } from './i18n';

type Table = Record<string, unknown>;

/** Every text as its dotted key; a list (the suggested searches) counts as one text. */
function flatten(table: Table, prefix = ''): Map<string, string | string[]> {
  const texts = new Map<string, string | string[]>();
  for (const [key, value] of Object.entries(table)) {
    const path = prefix === '' ? key : `${prefix}.${key}`;
    if (typeof value === 'string' || Array.isArray(value)) {
      texts.set(path, value as string | string[]);
    } else {
      for (const [inner, text] of flatten(value as Table, path)) {
        texts.set(inner, text);
      }
    }
  }
  return texts;
}

function placeholders(text: string | string[]): string[] {
  const joined = Array.isArray(text) ? text.join('\n') : text;
  return [...joined.matchAll(/\{\{(\w+)\}\}/g)].map((match) => match[1]!).sort();
}

// The keys the views look up, per namespace; a plural pair counts as its two keys.
const USED_KEYS: Record<string, string[]> = {
  common: ['appName', 'addFolder', 'addFolders', 'addLocalFolder', 'back', 'continue', 'checking',
    'none', 'nestedFolderBlocked', 'status.local', 'status.ready', 'units.files_one',
    'units.files_other', 'sizeLabel.scanning', 'pageError.message', 'pageError.reload'],
  shell: ['primaryNav', 'libraryHealthy', 'lastUpdatedNow', 'feedback', 'workspaceName',
    'workspacePlan', 'nav.home', 'nav.library', 'nav.settings', 'screens.library.title',
    'screens.library.subtitle', 'screens.settings.title', 'screens.settings.subtitle'],
  home: ['greeting', 'greetingBody', 'searchTitle', 'searchPlaceholder', 'searchButton',
    'searching', 'imageSearchButton', 'popularLabel', 'popularTerms', 'empty.kicker',
    'empty.title', 'empty.body', 'empty.primaryAction', 'empty.stepsLabel', 'empty.foldersTitle',
    'empty.foldersBody', 'empty.indexingTitle', 'empty.indexingBody', 'empty.searchTitle',
    'empty.searchBody', 'statsLabel', 'stats.searchable.label', 'stats.searchable.unit',
    'stats.indexing.label', 'stats.indexing.unit', 'stats.today.label', 'stats.today.unit',
    'stats.issues.label', 'stats.issues.unit', 'progress.title', 'progress.pendingTitle',
    'progress.completeTitle', 'progress.issueTitle', 'progress.noFolderBody', 'progress.processing',
    'progress.pendingBody', 'progress.completeBody', 'progress.issueBody', 'progress.processed',
    'progress.pending', 'progress.availableNow', 'progress.viewDetails', 'issues.title',
    'issues.body', 'issues.itemTitle', 'issues.collecting', 'issues.viewDetails', 'recent.title',
    'recent.searchesTitle', 'recent.assetsTitle', 'recent.defaultAssetMeta',
    'recent.emptySearches', 'recent.emptyAssets', 'recent.searchAction', 'recent.viewAll'],
  library: ['placeholders.active', 'placeholders.disabled', 'imageSearch',
    'imageSearchDialogTitle', 'imageSearchReference', 'imageSearchClear', 'imageDropHint',
    'emptyTitle', 'emptyBody', 'importLater', 'inspector.close', 'inspector.path',
    'inspector.match', 'inspector.model', 'inspector.revealInFolder', 'inspector.copyPath',
    'inspector.opening', 'inspector.copied', 'inspector.actionError', 'inspector.copyError',
    'searchFailed.text', 'searchFailed.image', 'searchFailed.listing', 'pageFailed', 'retry'],
  settings: ['aiSearch', 'aiSearchBody', 'library.title', 'library.body', 'library.addedFolders',
    'library.folderMenu', 'library.emptyTitle', 'library.emptyBody', 'library.metrics.searchable',
    'library.metrics.pending', 'library.metrics.errors', 'library.actions.openFolder',
    'library.actions.rescan', 'library.actions.checkingFolder', 'library.actions.relocate',
    'library.actions.locatingFolder', 'library.actions.removeFolderIndex',
    'library.actions.removingFolder', 'library.actions.retry', 'library.actions.retryAll',
    'library.actions.reprocessing', 'library.actions.removeAsset',
    'library.actions.removeFailedFromSearch', 'library.actions.ignore', 'library.actions.ignoreAll',
    'library.actions.showIssueDetails', 'library.actions.openFileLocation',
    'library.actions.manage', 'library.errorsSummaryTitle', 'library.errorsSummaryBody',
    'library.retryFeedbackTitle', 'library.retryFeedbackBody', 'library.retryFeedbackDetail',
    'library.errorsScrollable', 'library.confirmRemoveFailedAssets', 'library.confirmRemoveFolder',
    'library.errorKinds.folder_unreadable', 'library.errorKinds.read_error',
    'library.errorKinds.embedding_error', 'library.errorKinds.thumbnail_error',
    'library.errorKinds.retry_exhausted', 'summary.modelFiles', 'modelFiles.installed',
    'modelFiles.missing', 'localData', 'localDataBody', 'privacy', 'privacyLocal',
    'advanced.title', 'advanced.body', 'modelProfiles', 'fields.model', 'fields.version',
    'fields.dimensions', 'fields.modalities', 'runtimeProvider', 'scenarioRoutes', 'searchMode',
    'language', 'storageLocation', 'cache', 'revealPathError', 'unavailableProvider'],
  onboarding: ['title', 'closeSetup', 'chooseFolders.title', 'chooseFolders.body',
    'chooseFolders.emptyTitle', 'chooseFolders.emptyBody', 'chooseFolders.dialogTitle',
    'priority.title', 'priority.body', 'priority.recentProjectsFirst', 'priority.materialsFirst',
    'priority.smallFilesFirst', 'priority.balanced', 'confirm.title', 'confirm.body',
    'confirm.folders', 'confirm.folderCount_one', 'confirm.folderCount_other', 'confirm.priority',
    'confirm.privacy', 'confirm.privacyBody', 'privacyNote', 'startIndexing'],
  models: ['locale.en-US', 'locale.zh-CN', 'modalities.text', 'modalities.image',
    'modalities.image_text', 'profiles.siglip2_base.displayName', 'profiles.siglip2_base.role',
    'profiles.nomic_v15.displayName', 'profiles.nomic_v15.role',
    'profiles.chinese_clip_vit_b16.displayName', 'profiles.chinese_clip_vit_b16.role',
    'profiles.bge_vl_base.displayName', 'profiles.bge_vl_base.role',
    'profiles.marqo_ecommerce_b.displayName', 'profiles.marqo_ecommerce_b.role',
    'profiles.openclip_baseline.displayName', 'profiles.openclip_baseline.role',
    'profiles.qa_clip_vit_b16.displayName', 'profiles.qa_clip_vit_b16.role'],
};

describe('text tables', () => {
  const english = textTables['en-US'] as unknown as Record<string, Table>;
  const chinese = textTables['zh-CN'] as unknown as Record<string, Table>;

  it('hold the same nine namespaces in both languages', () => {
    expect(Object.keys(english).sort()).toEqual([...NAMESPACES].sort());
    expect(Object.keys(chinese).sort()).toEqual([...NAMESPACES].sort());
  });

  it.each([...NAMESPACES])('hold the same keys and placeholders in both languages: %s', (ns) => {
    const en = flatten(english[ns]!);
    const zh = flatten(chinese[ns]!);
    expect([...zh.keys()].sort()).toEqual([...en.keys()].sort());
    for (const [key, text] of en) {
      const other = zh.get(key)!;
      expect(placeholders(other), `${ns}:${key}`).toEqual(placeholders(text));
      expect(Array.isArray(other), `${ns}:${key}`).toBe(Array.isArray(text));
      if (Array.isArray(text)) {
        expect((other as string[]).length).toBe(text.length);
      }
      expect(
        (Array.isArray(other) ? other : [other]).every((t) => t.trim() !== ''),
        `${ns}:${key} is empty in Chinese`,
      ).toBe(true);
      expect(
        (Array.isArray(text) ? text : [text]).every((t) => t.trim() !== ''),
        `${ns}:${key} is empty in English`,
      ).toBe(true);
    }
  });

  it('hold every key a view uses, and only those, in both languages', () => {
    let total = 0;
    for (const ns of NAMESPACES) {
      const wanted = [...(USED_KEYS[ns] ?? [])].sort();
      total += wanted.length;
      expect([...flatten(english[ns]!).keys()].sort(), ns).toEqual(wanted);
      expect([...flatten(chinese[ns]!).keys()].sort(), ns).toEqual(wanted);
    }
    expect(total).toBe(214);
  });

  it('name the product only where the product name belongs', () => {
    const allowed = new Set([
      'common:appName',
      'home:empty.body',
      'home:empty.foldersBody',
      'settings:library.confirmRemoveFolder',
      'shell:feedback',
    ]);
    for (const [language, table] of Object.entries(textTables)) {
      for (const ns of NAMESPACES) {
        for (const [key, text] of flatten((table as unknown as Record<string, Table>)[ns]!)) {
          if (String(text).includes('Quistal')) {
            expect(allowed.has(`${ns}:${key}`), `${language} ${ns}:${key}`).toBe(true);
          }
        }
      }
    }
  });
});
