// Texts of data from the core: profile names and roles, modalities and error kinds have texts
// of their own where the tables know them, and fall back to what the core sent.

import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import type { ErrorItem, ModelProfile } from '../../api/types';
import { shortenPath } from '../../utils/shorten-path';

/** Paths longer than this are shortened to their end on this screen. */
const SETTINGS_PATH_LENGTH = 58;

export function shortSettingsPath(path: string): string {
  return shortenPath(path, SETTINGS_PATH_LENGTH);
}

// Codes become parts of text keys only when they cannot reach into another group of the table.
const KEY_PART = /^[A-Za-z0-9_-]+$/;

export function errorKindFallback(item: ErrorItem): string {
  return item.message !== '' ? item.message : item.errorKind.replace(/_/g, ' ');
}

export function useSettingsTexts() {
  const { t, i18n } = useTranslation(['settings', 'common', 'models', 'indexing']);
  const lookup = useCallback(
    (code: string, key: (part: string) => string, fallback: string) => {
      if (!KEY_PART.test(code) || !i18n.exists(key(code))) {
        return fallback;
      }
      return t(key(code));
    },
    [t, i18n],
  );
  return {
    profileName: (profile: ModelProfile) =>
      lookup(profile.id, (id) => `models:profiles.${id}.displayName`, profile.displayName),
    profileRole: (profile: ModelProfile) =>
      lookup(profile.id, (id) => `models:profiles.${id}.role`, profile.role),
    modality: (modality: string) => lookup(modality, (code) => `models:modalities.${code}`, modality),
    errorTitle: (item: ErrorItem) =>
      lookup(item.errorKind, (kind) => `settings:library.errorKinds.${kind}`, errorKindFallback(item)),
  };
}
