// The page's one subscription to the native side's events. Every payload of the three channels
// goes to one handler; undoing the subscription is synchronous for the caller, even while the
// bridge is still setting the listeners up.

import { requireBridge, type Unlisten } from './bridge';
import type { BackendEvent } from './types';

export const EVENT_CHANNELS = {
  progress: 'indexing://progress',
  error: 'indexing://error',
  libraryChanged: 'library://changed',
  // Known by name; nothing on the page listens to it.
  modelProfileChanged: 'settings://model-profile-changed',
} as const;

const LISTENED_CHANNELS = [
  EVENT_CHANNELS.progress,
  EVENT_CHANNELS.error,
  EVENT_CHANNELS.libraryChanged,
];

/** Only an object with a text `type` is an event; anything else on a channel is dropped. */
function isBackendEvent(payload: unknown): payload is BackendEvent {
  return (
    typeof payload === 'object' &&
    payload !== null &&
    typeof (payload as { type?: unknown }).type === 'string'
  );
}

export function subscribeBackendEvents(handler: (event: BackendEvent) => void): Unlisten {
  let active = true;
  const unlisteners: Unlisten[] = [];
  let bridge;
  try {
    bridge = requireBridge();
  } catch {
    return () => undefined;
  }
  for (const channel of LISTENED_CHANNELS) {
    bridge
      .listen(channel, (event) => {
        const payload: unknown = event?.payload;
        if (!active || !isBackendEvent(payload)) {
          return;
        }
        try {
          handler(payload);
        } catch (error) {
          // One event that cannot be applied must not stop the shell from delivering the next.
          console.error(`Event "${payload.type}" was not applied`, error);
        }
      })
      .then(
        (unlisten) => {
          if (active) {
            unlisteners.push(unlisten);
          } else {
            unlisten();
          }
        },
        () => undefined,
      );
  }
  return () => {
    active = false;
    for (const unlisten of unlisteners.splice(0)) {
      unlisten();
    }
  };
}
