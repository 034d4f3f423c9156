// The two interface languages, how any stored or requested code maps onto them, and where the
// user's choice is kept.

export type Locale = 'zh-CN' | 'en-US';

export const DEFAULT_LOCALE: Locale = 'zh-CN';
export const FALLBACK_LOCALE: Locale = 'en-US';
export const SUPPORTED_LOCALES: readonly Locale[] = ['en-US', 'zh-CN'];

export const LOCALE_STORAGE_KEY = 'holvenirai.locale';

/** Chinese for anything Chinese, English for anything English, Chinese for everything else. */
export function normalizeLocale(value: string | null | undefined): Locale {
  if (!value) {
    return DEFAULT_LOCALE;
  }
  const code = value.toLowerCase();
  if (code === 'zh' || code.startsWith('zh-')) {
    return 'zh-CN';
  }
  if (code === 'en' || code.startsWith('en-')) {
    return 'en-US';
  }
  return DEFAULT_LOCALE;
}

/** The stored choice, normalised; an absent or unreadable value counts as none. */
export function readStoredLocale(): Locale {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    stored = null;
  }
  return normalizeLocale(stored);
}

/** Keeps the choice for the next start; a storage that refuses the write changes nothing. */
export function storeLocale(code: string): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // The running page still switches; only the next start falls back to the default.
  }
}
