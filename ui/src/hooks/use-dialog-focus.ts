// Focus for a modal dialog: it moves into the dialog when the dialog opens, Tab and Shift+Tab
// cycle through the dialog's own controls, focus that lands outside is brought back, and the
// element that had the focus before gets it again when the dialog closes.

import { useEffect, type RefObject } from 'react';

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]';

function tabbableWithin(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) =>
      element.tabIndex >= 0 &&
      !element.hasAttribute('disabled') &&
      element.closest('[hidden], [inert]') === null,
  );
}

/** `dialogRef` is the dialog element; it needs tabIndex -1 so that it can hold the focus itself. */
export function useDialogFocus(dialogRef: RefObject<HTMLElement | null>, open: boolean): void {
  useEffect(() => {
    const dialog = dialogRef.current;
    if (!open || dialog === null) {
      return undefined;
    }
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // The dialog itself takes the focus first, so that its title is what is announced.
    dialog.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Tab') {
        return;
      }
      event.preventDefault();
      const controls = tabbableWithin(dialog);
      if (controls.length === 0) {
        dialog.focus();
        return;
      }
      const current = controls.indexOf(document.activeElement as HTMLElement);
      let next: number;
      if (event.shiftKey) {
        next = current <= 0 ? controls.length - 1 : current - 1;
      } else {
        next = current < 0 || current === controls.length - 1 ? 0 : current + 1;
      }
      controls[next]!.focus();
    };
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !dialog.contains(event.target)) {
        dialog.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn);
      if (opener !== null && opener.isConnected) {
        opener.focus();
      }
    };
  }, [dialogRef, open]);
}
