// Which model profiles the settings screen offers. Only the profiles on the allow-list are
// offered; a selected profile outside it (chosen earlier, or by the core) stays choosable in the
// search-mode selector so that the selector can show it.

import type { ModelProfile } from '../../api/types';

export const OFFERED_PROFILE_IDS = ['siglip2_base'] as const;

/** The catalogue profiles on the allow-list, in list order. */
export function offeredProfiles(profiles: ModelProfile[]): ModelProfile[] {
  return OFFERED_PROFILE_IDS.flatMap((id) => profiles.filter((profile) => profile.id === id));
}

/** The catalogue profile with the selected id, else the first catalogue profile. */
export function selectedProfile(profiles: ModelProfile[], selectedId: string): ModelProfile | null {
  return profiles.find((profile) => profile.id === selectedId) ?? profiles[0] ?? null;
}

export function searchModeChoices(profiles: ModelProfile[], selectedId: string): ModelProfile[] {
  const offered = offeredProfiles(profiles);
  if (offered.length === 0) {
    return profiles;
  }
  const selected = selectedProfile(profiles, selectedId);
  if (selected !== null && !offered.includes(selected)) {
    return [selected, ...offered];
  }
  return offered;
}
