// The page's translator: one process-wide i18next instance holding both text tables. Views read
// it through react-i18next's `useTranslation`; code outside views (picker titles, notices) uses
// `translate`.

import i18next, { type i18n as I18n, type TOptions } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { enUS } from './locales/en-us';
import { zhCN } from './locales/zh-cn';
import {
  FALLBACK_LOCALE,
  normalizeLocale,
  readStoredLocale,
  storeLocale,
  type Locale,
} from './locale';

export const NAMESPACES = [
  'common',
  'shell',
  'home',
  'library',
  'collections',
  'indexing',
  'settings',
  'onboarding',
  'models',
] as const;

export type Namespace = (typeof NAMESPACES)[number];

export const textTables = {
  'en-US': enUS,
  'zh-CN': zhCN,
} as const;

export const i18n: I18n = i18next.createInstance();
i18n.use(initReactI18next);

function followDocumentLanguage(code: string): void {
  document.documentElement.lang = normalizeLocale(code);
}

i18n.on('languageChanged', followDocumentLanguage);

/**
 * Starts the translator in the stored language (Chinese when none is stored). Runs before the
 * first view is shown; calling it again only switches to the given language.
 */
export async function startI18n(locale: Locale = readStoredLocale()): Promise<I18n> {
  followDocumentLanguage(locale);
  if (i18n.isInitialized) {
    await i18n.changeLanguage(locale);
    return i18n;
  }
  await i18n.init({
    resources: textTables,
    lng: locale,
    fallbackLng: FALLBACK_LOCALE,
    supportedLngs: ['en-US', 'zh-CN'],
    load: 'currentOnly',
    ns: [...NAMESPACES],
    defaultNS: 'common',
    nsSeparator: ':',
    keySeparator: '.',
    // Views render every text as plain text, so values are inserted as they are.
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
    react: { useSuspense: false },
  });
  return i18n;
}

/** Stores the choice, then switches every view and the document's language attribute. */
export async function changeLanguage(code: Locale): Promise<void> {
  storeLocale(code);
  await i18n.changeLanguage(code);
}

/** The interface language as the language buttons mark it. */
export function currentLocale(): Locale {
  return normalizeLocale(i18n.resolvedLanguage ?? i18n.language);
}

/** A text in the current language, for code that is not a view (picker titles, notices). */
export function translate(key: string, options?: TOptions): string {
  return i18n.t(key, options ?? {}) as string;
}
