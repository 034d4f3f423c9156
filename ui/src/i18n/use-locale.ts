import { useCallback, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { normalizeLocale, type Locale } from './locale';

/** The current interface language; views re-render when it changes. */
export function useLocale(): Locale {
  const { i18n } = useTranslation();
  return normalizeLocale(i18n.resolvedLanguage ?? i18n.language);
}

/** Formats counts with the digit grouping of the interface language. */
export function useNumberFormat(): (value: number) => string {
  const locale = useLocale();
  const format = useMemo(() => new Intl.NumberFormat(locale), [locale]);
  return useCallback((value: number) => format.format(value), [format]);
}
