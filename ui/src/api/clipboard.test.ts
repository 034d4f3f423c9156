import { afterEach, describe, expect, it, vi } from 'vitest';
import { writeClipboardText } from './clipboard';
import { installFakeBridge } from '../testing/fake-bridge';

describe('writing to the clipboard', () => {
  afterEach(() => {
    delete (document as Partial<Document>).execCommand;
  });

  it('uses the shell clipboard inside the shell', async () => {
    const bridge = installFakeBridge();
    await writeClipboardText('/a/b.jpg');
    expect(bridge.clipboardWrites).toEqual(['/a/b.jpg']);
  });

  it('copies from a hidden read-only field without a clipboard interface, and removes the field', async () => {
    let copied: { value: string; readOnly: boolean } | null = null;
    document.execCommand = vi.fn(() => {
      const field = document.querySelector('textarea');
      copied = field ? { value: field.value, readOnly: field.readOnly } : null;
      return true;
    });
    await writeClipboardText('/a/b.jpg');
    expect(document.execCommand).toHaveBeenCalledWith('copy');
    expect(copied).toEqual({ value: '/a/b.jpg', readOnly: true });
    expect(document.querySelector('textarea')).toBeNull();
  });

  it('fails when the copy command reports failure, or is missing', async () => {
    document.execCommand = vi.fn(() => false);
    await expect(writeClipboardText('x')).rejects.toThrow();
    delete (document as Partial<Document>).execCommand;
    await expect(writeClipboardText('x')).rejects.toThrow();
    expect(document.querySelector('textarea')).toBeNull();
  });
});
