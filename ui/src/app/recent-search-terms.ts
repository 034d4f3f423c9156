// The few recent search terms the home screen offers, kept in the web view's local storage so
// that they are there before the core answers.

import type { RecentSearch } from '../api/types';
import { RECENT_SEARCH_TERMS_KEPT } from './app-state';

export const RECENT_SEARCHES_STORAGE_KEY = 'holvenirai.recentSearches';

/** Every string element, trimmed, empty ones dropped, the first six; anything unreadable: none. */
export function loadRecentSearchTerms(): string[] {
  try {
    const raw = window.localStorage.getItem(RECENT_SEARCHES_STORAGE_KEY);
    if (raw === null) {
      return [];
    }
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) {
      return [];
    }
    return parsed
      .filter((item): item is string => typeof item === 'string')
      .map((item) => item.trim())
      .filter((item) => item !== '')
      .slice(0, RECENT_SEARCH_TERMS_KEPT);
  } catch {
    return [];
  }
}

export function saveRecentSearchTerms(terms: string[]): void {
  try {
    window.localStorage.setItem(RECENT_SEARCHES_STORAGE_KEY, JSON.stringify(terms));
  } catch {
    // A storage that refuses the write only loses the terms for the next start.
  }
}

/** Puts a submitted text first, without an earlier entry equal to it ignoring case. */
export function rememberSearchTerm(terms: string[], text: string): string[] {
  const term = text.trim();
  if (term === '') {
    return terms;
  }
  const folded = term.toLowerCase();
  return [term, ...terms.filter((other) => other.toLowerCase() !== folded)].slice(
    0,
    RECENT_SEARCH_TERMS_KEPT,
  );
}

function lastPathSegment(path: string | null): string {
  if (!path) {
    return '';
  }
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? '';
}

/** The stored history as terms: a text search's query, an image search's file name. */
export function termsFromHistory(searches: RecentSearch[]): string[] {
  return searches
    .map((search) => (search.queryText || lastPathSegment(search.referenceImagePath)).trim())
    .filter((term) => term !== '')
    .slice(0, RECENT_SEARCH_TERMS_KEPT);
}
