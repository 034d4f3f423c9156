// Keys for lists whose items may share an id: one asset with two locations appears twice in a
// listing, two image searches of the same file name give the same term twice. React keeps the
// wrong rows when two siblings share a key, so each repeat is told apart by its occurrence.

/**
 * One key per item: its id, followed by how many earlier items had the same id. An item that is
 * the only one with its id keeps the same key wherever it moves in the list.
 */
export function occurrenceKeys<T>(items: readonly T[], idOf: (item: T) => string): string[] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    const id = idOf(item);
    const occurrence = seen.get(id) ?? 0;
    seen.set(id, occurrence + 1);
    return `${occurrence}:${id}`;
  });
}
