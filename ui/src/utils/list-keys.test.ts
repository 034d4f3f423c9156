import { describe, expect, it } from 'vitest';
import { occurrenceKeys } from './list-keys';

describe('keys of lists whose items may repeat', () => {
  it.each([
    [[], []],
    [['a', 'b'], ['0:a', '0:b']],
    [['copy', 'copy', 'y'], ['0:copy', '1:copy', '0:y']],
    [['a', 'b', 'a', 'a'], ['0:a', '0:b', '1:a', '2:a']],
    // An id that looks like a key of another does not collide with it.
    [['1:a', 'a', 'a'], ['0:1:a', '0:a', '1:a']],
  ])('%j gives %j', (ids, keys) => {
    const result = occurrenceKeys(ids, (id) => id);
    expect(result).toEqual(keys);
    expect(new Set(result).size).toBe(ids.length);
  });
});
