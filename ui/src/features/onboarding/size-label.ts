// How a folder's size label is shown: the core writes "Scanning" while a scan starts and a file
// count such as "12,345 files" once it has counted; both become texts of the page's language.
// Any other label is the core's own and is shown as it stands.

export type SizeLabel =
  | { kind: 'scanning' }
  | { kind: 'files'; count: number }
  | { kind: 'text'; text: string };

const FILE_COUNT = /^([\d,]*\d[\d,]*)\s(files)$/i;

export function parseSizeLabel(label: string): SizeLabel {
  if (label === 'Scanning') {
    return { kind: 'scanning' };
  }
  const match = FILE_COUNT.exec(label);
  if (match) {
    return { kind: 'files', count: Number(match[1]!.replace(/,/g, '')) };
  }
  return { kind: 'text', text: label };
}
