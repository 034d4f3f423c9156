// Writing a text to the clipboard: through the shell's clipboard when the page runs inside it,
// else through the browser's clipboard interface, else with the document's copy command on a
// hidden text field. Rejects when the text could not be copied.

import { findBridge } from './bridge';

function copyWithHiddenField(text: string): void {
  const field = document.createElement('textarea');
  field.value = text;
  field.readOnly = true;
  field.setAttribute('aria-hidden', 'true');
  field.tabIndex = -1;
  Object.assign(field.style, { position: 'fixed', top: '0', left: '-9999px', opacity: '0' });
  document.body.appendChild(field);
  let copied = false;
  try {
    field.select();
    copied = typeof document.execCommand === 'function' && document.execCommand('copy');
  } finally {
    field.remove();
  }
  if (!copied) {
    throw new Error('The copy command failed');
  }
}

export async function writeClipboardText(text: string): Promise<void> {
  const bridge = findBridge();
  if (bridge?.clipboard) {
    await bridge.clipboard.writeText(text);
    return;
  }
  if (typeof navigator !== 'undefined' && navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  copyWithHiddenField(text);
}
