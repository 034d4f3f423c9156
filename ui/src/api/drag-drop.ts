// Files dragged onto the window from the desktop, as the web view reports them. The page loads
// this module on demand, only inside the shell.

import { requireBridge, type DragDropEvent, type Unlisten } from './bridge';

export type { DragDropEvent };

export function subscribeDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  return requireBridge().onDragDrop(handler);
}
