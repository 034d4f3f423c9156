// The asset the inspector shows. The selection is an id; the record comes from the current list
// while the list holds it. A reload can drop it (the image is gone, or newer ones pushed it past
// the rows read again), so the last record seen for the id stays shown: the selection ends only
// when it is cleared, never because a list changed.

import { useState } from 'react';
import type { AssetView } from '../api/types';

export function useSelectedAsset(assets: AssetView[], selectedId: string | null): AssetView | null {
  const [lastSeen, setLastSeen] = useState<AssetView | null>(null);
  if (selectedId === null) {
    return null;
  }
  const listed = assets.find((asset) => asset.id === selectedId) ?? null;
  if (listed !== null) {
    if (listed !== lastSeen) {
      setLastSeen(listed);
    }
    return listed;
  }
  return lastSeen?.id === selectedId ? lastSeen : null;
}
