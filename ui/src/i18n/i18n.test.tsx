import { act, render, screen } from '@testing-library/react';
import { useTranslation } from 'react-i18next';
import { describe, expect, it, vi } from 'vitest';
import { changeLanguage, currentLocale, i18n, startI18n, translate } from './i18n';
import { LOCALE_STORAGE_KEY, normalizeLocale, readStoredLocale } from './locale';

describe('choosing the language', () => {
  it.each([
    [null, 'zh-CN'],
    ['', 'zh-CN'],
    ['en-US', 'en-US'],
    ['en-GB', 'en-US'],
    ['EN', 'en-US'],
    ['zh-CN', 'zh-CN'],
    ['ZH-tw', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['fr', 'zh-CN'],
    ['english', 'zh-CN'],
    ['en_US', 'zh-CN'],
  ])('normalises %j to %s', (stored, expected) => {
    expect(normalizeLocale(stored)).toBe(expected);
  });

  it('starts in Chinese when nothing is stored, with the document language set', async () => {
    document.documentElement.lang = '';
    await startI18n(readStoredLocale());
    expect(currentLocale()).toBe('zh-CN');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(translate('shell:nav.library')).toBe('素材库');
  });

  it('starts in the stored language after a reload', async () => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, 'en-GB');
    await startI18n(readStoredLocale());
    expect(currentLocale()).toBe('en-US');
    expect(document.documentElement.lang).toBe('en-US');
  });

  it('treats an unreadable storage as nothing stored', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readStoredLocale()).toBe('zh-CN');
  });
});

describe('switching the language', () => {
  function NavLabel() {
    const { t } = useTranslation('shell');
    return <span>{t('nav.settings')}</span>;
  }

  it('stores the choice and shows the new texts at once', async () => {
    render(<NavLabel />);
    expect(screen.getByText('设置')).toBeInTheDocument();
    await act(() => changeLanguage('en-US'));
    expect(screen.getByText('Settings')).toBeInTheDocument();
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('en-US');
    expect(document.documentElement.lang).toBe('en-US');
    expect(readStoredLocale()).toBe('en-US');
  });

  it('still switches when the storage refuses the write', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    await changeLanguage('en-US');
    expect(currentLocale()).toBe('en-US');
    expect(translate('common:none')).toBe('None');
  });
});

describe('looking up texts', () => {
  it.each([
    ['en-US', 1, '1 folder selected'],
    ['en-US', 0, '0 folders selected'],
    ['en-US', 2, '2 folders selected'],
    ['zh-CN', 1, '已选择 1 个文件夹'],
    ['zh-CN', 3, '已选择 3 个文件夹'],
  ] as const)('chooses the plural form in %s for %i', async (locale, count, expected) => {
    await startI18n(locale);
    expect(translate('onboarding:confirm.folderCount', { count })).toBe(expected);
  });

  it('never shows a Chinese "_one" text', async () => {
    i18n.addResource('zh-CN', 'common', 'units.probe_one', 'one form');
    i18n.addResource('zh-CN', 'common', 'units.probe_other', 'other form');
    expect(translate('common:units.probe', { count: 1 })).toBe('other form');
  });

  it('fills placeholders with values as they are, without escaping', async () => {
    await startI18n('en-US');
    expect(translate('home:progress.processing', { path: '/a/<b>&"c"' })).toBe(
      'Processing: /a/<b>&"c"',
    );
    expect(translate('settings:library.confirmRemoveFolder', { name: 'Moodboards' })).toMatch(
      /^Remove “Moodboards” from Quistal\?\n\nThis only removes/,
    );
  });

  it('falls back to English, then to the default value, then to the key', async () => {
    i18n.addResource('en-US', 'common', 'onlyInEnglish', 'English only');
    expect(translate('common:onlyInEnglish')).toBe('English only');
    expect(translate('common:nowhere', { defaultValue: 'fallback' })).toBe('fallback');
    expect(translate('home:nowhere.at.all')).toBe('nowhere.at.all');
  });

  it('answers the suggested searches as a list, in order', async () => {
    expect(i18n.t('home:popularTerms', { returnObjects: true })).toEqual([
      '奶油风客厅', '木饰面', '拱形门', '微水泥', '黑白极简', '中古家具', '绿植', '长虹玻璃',
    ]);
    await startI18n('en-US');
    expect((i18n.t('home:popularTerms', { returnObjects: true }) as string[])[7]).toBe(
      'Ribbed glass',
    );
  });

  it('looks keys without a prefix up in the view\'s first namespace', async () => {
    function Labels() {
      const { t } = useTranslation(['onboarding', 'common']);
      return (
        <p>
          {t('startIndexing')} / {t('common:continue')}
        </p>
      );
    }
    render(<Labels />);
    expect(screen.getByText('开始索引 / 继续')).toBeInTheDocument();
  });
});
