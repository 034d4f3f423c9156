import { useCallback, useMemo } from 'react';
import type { TOptions } from 'i18next';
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

export type CountOptions = TOptions & {
  count: number;
  replace: Record<string, string>;
};

/**
 * Options for a text with `{{count}}`: the plural form follows the number and the text shows it
 * with the language's grouping. Further values are inserted as given.
 */
export function useCountOptions(): (count: number, values?: Record<string, string>) => CountOptions {
  const format = useNumberFormat();
  return useCallback(
    (count: number, values: Record<string, string> = {}) => ({
      count,
      replace: { ...values, count: format(count) },
    }),
    [format],
  );
}
