// The settings screen's own state: the action running now, the error line it left, and the
// feedback after items were sent for reprocessing. Every action itself is `AppRoot`'s.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useBackendClient } from '../../api/backend-client-context';
import { errorText } from '../../api/bridge';

/** How long the reprocessing feedback stays once nothing runs or waits any more. */
export const RETRY_FEEDBACK_LINGER_MS = 2500;

export interface RetryFeedback {
  count: number;
  sentAt: number;
}

export interface SettingsActionInputs {
  embeddingBusy: boolean;
  pending: number;
}

export function isReprocessingKey(key: string | null): boolean {
  return key !== null && (key === 'retry-all-errors' || key.startsWith('retry-'));
}

export function useSettingsActions({ embeddingBusy, pending }: SettingsActionInputs) {
  const { t } = useTranslation('settings');
  const client = useBackendClient();
  const [actionError, setActionError] = useState<string | null>(null);
  const [runningAction, setRunningAction] = useState<string | null>(null);
  const [retryFeedback, setRetryFeedback] = useState<RetryFeedback | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const runAction = useCallback(async (key: string, action: () => Promise<void>) => {
    setActionError(null);
    setRunningAction(key);
    try {
      await action();
    } catch (reason) {
      if (alive.current) {
        setActionError(errorText(reason));
      }
    } finally {
      if (alive.current) {
        setRunningAction(null);
      }
    }
  }, []);

  const reprocess = useCallback(
    (key: string, ids: string[], action: (ids: string[]) => Promise<void>) => {
      if (ids.length === 0) {
        return;
      }
      setRetryFeedback({ count: ids.length, sentAt: Date.now() });
      void runAction(key, () => action(ids));
    },
    [runAction],
  );

  /** Runs the action only after the user said yes; a declined question changes nothing. */
  const confirmThenRun = useCallback(
    async (message: string, key: string, action: () => Promise<void>) => {
      let confirmed = false;
      try {
        confirmed = await client.confirm(message);
      } catch {
        confirmed = false;
      }
      if (confirmed && alive.current) {
        await runAction(key, action);
      }
    },
    [client, runAction],
  );

  const reveal = useCallback(
    async (path: string | null | undefined) => {
      if (!path) {
        return;
      }
      setActionError(null);
      try {
        await client.revealPath(path);
      } catch (reason) {
        if (alive.current) {
          setActionError(t('revealPathError', { error: errorText(reason) }));
        }
      }
    },
    [client, t],
  );

  // The feedback goes at once with an error; otherwise it lingers a while after the work ended,
  // so that a run starting right after the call still finds it shown.
  useEffect(() => {
    if (retryFeedback === null) {
      return undefined;
    }
    if (actionError !== null) {
      setRetryFeedback(null);
      return undefined;
    }
    if (runningAction !== null || embeddingBusy || pending > 0) {
      return undefined;
    }
    const timer = setTimeout(() => setRetryFeedback(null), RETRY_FEEDBACK_LINGER_MS);
    return () => clearTimeout(timer);
  }, [retryFeedback, actionError, runningAction, embeddingBusy, pending]);

  return { actionError, runningAction, retryFeedback, runAction, reprocess, confirmThenRun, reveal };
}

export type SettingsActions = ReturnType<typeof useSettingsActions>;
