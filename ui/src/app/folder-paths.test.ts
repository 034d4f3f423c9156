import { describe, expect, it } from 'vitest';
import { mergeFolderPaths, normalizeFolderPath } from './folder-paths';

describe('folder paths', () => {
  it.each([
    ['  /home/dana/Projects/ ', '/home/dana/Projects'],
    ['C:\\\\Users\\dana\\\\Pictures\\', 'C:/Users/dana/Pictures'],
    ['/', '/'],
    ['  ', ''],
  ])('compares %j as %j', (path, normalized) => {
    expect(normalizeFolderPath(path)).toBe(normalized);
  });

  it.each([
    {
      name: 'adds a new sibling folder after the held ones, as chosen',
      held: ['/home/dana/Projects'],
      chosen: [' /home/dana/Materials/ '],
      merge: { paths: ['/home/dana/Projects', ' /home/dana/Materials/ '], addedCount: 1, overlapsHeld: false },
    },
    {
      name: 'drops a repeat of a held folder without calling it an overlap',
      held: ['/home/dana/Projects'],
      chosen: ['/home/dana/Projects/'],
      merge: { paths: ['/home/dana/Projects'], addedCount: 0, overlapsHeld: false },
    },
    {
      name: 'blocks a folder inside a held one',
      held: ['/home/dana/Projects'],
      chosen: ['/home/dana/Projects/Kitchen'],
      merge: { paths: ['/home/dana/Projects'], addedCount: 0, overlapsHeld: true },
    },
    {
      name: 'blocks a folder that contains a held one',
      held: ['/home/dana/Projects/Kitchen'],
      chosen: ['/home/dana/Projects'],
      merge: { paths: ['/home/dana/Projects/Kitchen'], addedCount: 0, overlapsHeld: true },
    },
    {
      name: 'does not mistake a shared name prefix for nesting',
      held: ['/home/dana/Projects'],
      chosen: ['/home/dana/Projects-2024'],
      merge: { paths: ['/home/dana/Projects', '/home/dana/Projects-2024'], addedCount: 1, overlapsHeld: false },
    },
    {
      name: 'keeps the first of two nested chosen folders',
      held: [],
      chosen: ['/a/b', '/a', '/a/b/c', '/d'],
      merge: { paths: ['/a/b', '/d'], addedCount: 2, overlapsHeld: false },
    },
    {
      name: 'reports an overlap even when another chosen folder is added',
      held: ['/a'],
      chosen: ['/a/inner', '/b'],
      merge: { paths: ['/a', '/b'], addedCount: 1, overlapsHeld: true },
    },
  ])('$name', ({ held, chosen, merge }) => {
    expect(mergeFolderPaths(held, chosen)).toEqual(merge);
  });
});
