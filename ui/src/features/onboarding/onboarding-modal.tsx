// `OnboardingModal`: placeholder until the three-step dialog is built: the dialog frame with its
// title and close button, so that the dialog the page opens can be closed. Its props are the
// contract `AppRoot` fulfils.

import { useTranslation } from 'react-i18next';
import type { AddLibraryOptions, SourceFolder } from '../../api/types';

export interface OnboardingModalProps {
  folders: SourceFolder[];
  indexingOptions: AddLibraryOptions;
  open: boolean;
  /** 1 to 3. */
  step: number;
  onBack: () => void;
  onAddFolders: () => Promise<void>;
  onClose: () => void;
  onChangeOptions: (options: AddLibraryOptions) => void;
  onNext: () => Promise<void>;
}

export function OnboardingModal({ open, onClose }: OnboardingModalProps) {
  const { t } = useTranslation(['onboarding', 'common']);
  if (!open) {
    return null;
  }
  return (
    <div className="modal-overlay">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="onboarding-title"
        data-component="onboarding-modal"
        className="modal"
      >
        <header className="modal-head">
          <h2 id="onboarding-title">{t('title')}</h2>
          <button type="button" className="button" onClick={onClose}>
            {t('closeSetup')}
          </button>
        </header>
      </div>
    </div>
  );
}
