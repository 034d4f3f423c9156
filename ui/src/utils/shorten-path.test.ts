import { describe, expect, it } from 'vitest';
import { shortenPath } from './shorten-path';

describe('shortening paths', () => {
  const seventy = `/${'a'.repeat(30)}/${'b'.repeat(30)}/${'c'.repeat(7)}`;
  it.each([
    ['a path of exactly the limit stays whole', seventy, 70, seventy],
    ['a longer one keeps its last three parts', `${seventy}d`, 70, `.../${'a'.repeat(30)}/${'b'.repeat(30)}/${'c'.repeat(7)}d`],
    ['backslashes and empty parts split too', 'C:\\Users\\dana\\\\Design\\Projects\\' + 'x'.repeat(60), 58, `.../Design/Projects/${'x'.repeat(60)}`],
    ['fewer than three parts keep the last characters', `/${'y'.repeat(40)}/${'z'.repeat(40)}`, 58, `...${`${'y'.repeat(40)}/${'z'.repeat(40)}`.slice(-55)}`],
    ['a single part as well', 'q'.repeat(80), 70, `...${'q'.repeat(67)}`],
    ['characters, not code units, are counted', `/${'图'.repeat(69)}`, 70, `/${'图'.repeat(69)}`],
  ])('%s', (_case, path, limit, expected) => {
    expect(shortenPath(path, limit)).toBe(expected);
  });
});
