// Keeps the added folders free of duplicates and of folders nested in one another, which would
// index the same files twice.

/** The form in which paths are compared; paths are always sent as the user chose them. */
export function normalizeFolderPath(path: string): string {
  const trimmed = path.trim();
  const normalized = trimmed.replace(/\\+/g, '/').replace(/\/+$/, '');
  return normalized === '' ? trimmed : normalized;
}

/** Whether one normalised path lies inside the other. */
export function isNestedPath(a: string, b: string): boolean {
  const [shorter, longer] = a.length <= b.length ? [a, b] : [b, a];
  return longer.length > shorter.length && longer.startsWith(`${shorter}/`);
}

export interface FolderMerge {
  /** Held paths first, then the chosen ones that were kept, each as given. */
  paths: string[];
  /** How many of the chosen paths were kept. */
  addedCount: number;
  /** Whether a chosen path lies inside, or contains, a held path. */
  overlapsHeld: boolean;
}

export function mergeFolderPaths(held: string[], chosen: string[]): FolderMerge {
  const kept: string[] = [];
  const keptNormalized: string[] = [];
  let addedCount = 0;
  const consider = (path: string): boolean => {
    const normalized = normalizeFolderPath(path);
    const clashes = keptNormalized.some(
      (other) => other === normalized || isNestedPath(other, normalized),
    );
    if (clashes) {
      return false;
    }
    kept.push(path);
    keptNormalized.push(normalized);
    return true;
  };
  held.forEach(consider);
  for (const path of chosen) {
    if (consider(path)) {
      addedCount += 1;
    }
  }
  const heldNormalized = held.map(normalizeFolderPath);
  const overlapsHeld = chosen.some((path) => {
    const normalized = normalizeFolderPath(path);
    return heldNormalized.some((other) => isNestedPath(other, normalized));
  });
  return { paths: kept, addedCount, overlapsHeld };
}
