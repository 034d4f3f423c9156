import { describe, expect, it, vi } from 'vitest';
import {
  RECENT_SEARCHES_STORAGE_KEY,
  loadRecentSearchTerms,
  rememberSearchTerm,
  saveRecentSearchTerms,
  termsFromHistory,
} from './recent-search-terms';

describe('recent search terms in local storage', () => {
  it.each([
    ['nothing stored', null, []],
    ['not JSON', '{oops', []],
    ['not a list', '{"a":1}', []],
    ['a list with other values', '[" oak ", 3, null, "", "  ", "linen"]', ['oak', 'linen']],
    ['more than six', '["1","2","3","4","5","6","7"]', ['1', '2', '3', '4', '5', '6']],
  ])('reads %s', (_case, stored, expected) => {
    if (stored !== null) {
      window.localStorage.setItem(RECENT_SEARCHES_STORAGE_KEY, stored);
    }
    expect(loadRecentSearchTerms()).toEqual(expected);
  });

  it('reads an unreadable storage as no terms and ignores a failing write', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(loadRecentSearchTerms()).toEqual([]);
    expect(() => saveRecentSearchTerms(['oak'])).not.toThrow();
  });

  it('writes the terms as a JSON list', () => {
    saveRecentSearchTerms(['oak', '木饰面']);
    expect(window.localStorage.getItem(RECENT_SEARCHES_STORAGE_KEY)).toBe('["oak","木饰面"]');
  });
});

describe('remembering terms', () => {
  it('puts the trimmed term first, replaces an entry equal ignoring case, and keeps six', () => {
    const terms = ['Oak', 'linen', 'b', 'c', 'd', 'e'];
    expect(rememberSearchTerm(terms, '  oak ')).toEqual(['oak', 'linen', 'b', 'c', 'd', 'e']);
    expect(rememberSearchTerm(terms, 'new')).toEqual(['new', 'Oak', 'linen', 'b', 'c', 'd']);
    expect(rememberSearchTerm(terms, '   ')).toBe(terms);
  });

  it('takes history entries as query texts, or the reference image file name', () => {
    const entry = (queryText: string | null, referenceImagePath: string | null) => ({
      id: 'x', queryText, searchType: queryText ? 'text' : 'image', referenceImagePath,
      resultCount: 1, lastUsedAt: '',
    });
    expect(
      termsFromHistory([
        entry(' oak ', null),
        entry(null, '/home/dana/refs/arch.png'),
        entry('', 'C:\\refs\\marble.jpg'),
        entry(null, null),
        entry('   ', null),
        ...['1', '2', '3', '4', '5'].map((q) => entry(q, null)),
      ]),
    ).toEqual(['oak', 'arch.png', 'marble.jpg', '1', '2', '3']);
  });
});
