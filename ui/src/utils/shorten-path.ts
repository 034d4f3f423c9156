// Long paths are shown by their end, where the folder and file names are; the full path stays
// available as a tooltip.

/**
 * The path whole when it has at most `maxLength` characters; else ".../" and its last three
 * parts, or, with fewer than three parts, "..." and its last `maxLength - 3` characters.
 */
export function shortenPath(path: string, maxLength: number): string {
  const characters = Array.from(path);
  if (characters.length <= maxLength) {
    return path;
  }
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  if (parts.length < 3) {
    return `...${characters.slice(characters.length - (maxLength - 3)).join('')}`;
  }
  return `.../${parts.slice(-3).join('/')}`;
}
