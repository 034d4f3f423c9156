// `AppRoot`'s state and every effect it runs: start-up load, automatic onboarding, the search
// effect, the event subscription, polling, the automatic embedding run, drag and drop, and
// keeping the recent search terms in local storage.

import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { backendClient, type BackendClient } from '../api/backend-client';
import { isInsideShell, type Unlisten } from '../api/bridge';
import { subscribeBackendEvents } from '../api/backend-events';
import { createAppActions, type AppActions } from './app-actions';
import {
  ERROR_LIST_LIMIT,
  PAGE_SIZE,
  POLLING_PERIOD_MS,
  createAppStore,
  hasImageExtension,
  initialAppRootState,
  withRunState,
  type AppRootState,
} from './app-state';
import {
  autoEmbeddingDelay,
  autoEmbeddingKey,
  createAppRefs,
  disposeAppContext,
  firstPageFields,
  patch,
  refreshHistory,
  startEmbeddingRun,
  type AppContext,
} from './app-context';
import { handleBackendEvent } from './backend-event-handler';
import { loadRecentSearchTerms, saveRecentSearchTerms } from './recent-search-terms';
import { imageResultsShown, runSearchEffect } from './search-flows';

const ignoreFailure = () => undefined;

async function loadAtStart(ctx: AppContext, isCancelled: () => boolean): Promise<void> {
  const initial = await ctx.client.getInitialState();
  if (isCancelled()) {
    return;
  }
  ctx.store.update((state) => ({
    ...withRunState(state, initial),
    modelProfiles: initial.modelProfiles,
    scenarioRoutes: initial.scenarioRoutes,
    runtimeProviders: initial.runtimeProviders,
    databaseStatus: initial.databaseStatus,
    selectedProfileId: initial.selectedDefaultProfileId,
    selectedProviderId: initial.selectedRuntimeProviderId,
    initialStateLoaded: true,
  }));
  ctx.client.probeModelRuntime().then((runtimeStatus) => {
    if (!isCancelled()) {
      patch(ctx, { runtimeStatus });
    }
  }, ignoreFailure);
  if (initial.indexingSummary.discovered > 0) {
    ctx.client.listAssets(PAGE_SIZE).then((assets) => {
      if (!isCancelled()) {
        patch(ctx, firstPageFields(assets));
      }
    }, ignoreFailure);
  }
  refreshHistory(ctx).catch(ignoreFailure);
}

function pollingWanted(state: AppRootState): boolean {
  return (
    state.initialStateLoaded &&
    !state.onboardingOpen &&
    (state.embeddingBusy ||
      state.summary.pending > 0 ||
      state.summary.errors > 0 ||
      state.errorItems.length > 0)
  );
}

function autoEmbeddingWanted(state: AppRootState): boolean {
  return (
    state.initialStateLoaded &&
    !state.onboardingOpen &&
    !state.embeddingBusy &&
    state.summary.pending > 0 &&
    state.runtimeStatus?.available === true
  );
}

export interface AppRootModel {
  state: AppRootState;
  actions: AppActions;
}

export function useAppRoot(client: BackendClient = backendClient): AppRootModel {
  const ctxRef = useRef<AppContext | null>(null);
  if (ctxRef.current === null) {
    ctxRef.current = {
      store: createAppStore(initialAppRootState(loadRecentSearchTerms())),
      client,
      refs: createAppRefs(),
    };
  }
  const ctx = ctxRef.current;
  const state = useSyncExternalStore(ctx.store.subscribe, ctx.store.get);
  const actions = useMemo(() => createAppActions(ctx), [ctx]);

  useEffect(() => {
    ctx.refs.alive = true;
    return () => disposeAppContext(ctx);
  }, [ctx]);

  // Start-up load, once; a failure leaves the page unloaded and is not retried.
  useEffect(() => {
    let cancelled = false;
    loadAtStart(ctx, () => cancelled || !ctx.refs.alive).catch(ignoreFailure);
    return () => {
      cancelled = true;
    };
  }, [ctx]);

  // Automatic onboarding: at most once per page load, for a first start without folders.
  const wantsAutoOnboarding =
    state.initialStateLoaded &&
    !state.onboardingOpen &&
    state.screen === 'home' &&
    state.folders.length === 0;
  useEffect(() => {
    if (wantsAutoOnboarding && !ctx.refs.autoOnboardingDone) {
      ctx.refs.autoOnboardingDone = true;
      patch(ctx, { onboardingOpen: true, onboardingStep: 1 });
    }
  }, [ctx, wantsAutoOnboarding]);

  const showsImageResults = imageResultsShown(state);
  useEffect(
    () => runSearchEffect(ctx),
    [ctx, state.submittedQuery, state.searchRound, showsImageResults, state.summary.discovered],
  );

  useEffect(() => subscribeBackendEvents((event) => handleBackendEvent(ctx, event)), [ctx]);

  // Polling: at once and every 2 s while work or problems remain; it restarts when one of its
  // conditions changes, not with every count, so that a figure an event raised stays shown
  // until the next regular poll.
  const polling = pollingWanted(state);
  useEffect(() => {
    if (!polling) {
      return undefined;
    }
    let stopped = false;
    const poll = () => {
      Promise.all([ctx.client.getInitialState(), ctx.client.listErrors(ERROR_LIST_LIMIT)]).then(
        ([initial, errorItems]) => {
          if (!stopped) {
            ctx.store.update((current) => ({ ...withRunState(current, initial), errorItems }));
          }
        },
        ignoreFailure,
      );
    };
    poll();
    const timer = setInterval(poll, POLLING_PERIOD_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [
    ctx,
    polling,
    state.embeddingBusy,
    state.summary.pending > 0,
    state.summary.errors > 0,
    state.errorItems.length > 0,
  ]);

  // The automatic embedding run, 300 ms after its conditions settle; after starts that failed or
  // found nothing to embed under the same counts, with a growing delay instead.
  const autoEmbedding = autoEmbeddingWanted(state);
  const embeddingKey = autoEmbeddingKey(state);
  useEffect(() => {
    if (!autoEmbedding) {
      return undefined;
    }
    const timer = setTimeout(() => {
      if (ctx.refs.autoEmbeddingInFlight) {
        return;
      }
      ctx.refs.autoEmbeddingInFlight = true;
      startEmbeddingRun(ctx)
        .catch(ignoreFailure)
        .finally(() => {
          ctx.refs.autoEmbeddingInFlight = false;
        });
    }, autoEmbeddingDelay(ctx, embeddingKey));
    return () => clearTimeout(timer);
  }, [ctx, autoEmbedding, embeddingKey]);

  // Files dragged onto the window (reported by the web view, only inside the shell).
  useEffect(() => {
    if (!isInsideShell()) {
      return undefined;
    }
    let active = true;
    let unlisten: Unlisten | null = null;
    import('../api/drag-drop')
      .then(({ subscribeDragDrop }) =>
        subscribeDragDrop((event) => {
          if (!active) {
            return;
          }
          if (event.type === 'enter') {
            if (event.paths.some(hasImageExtension)) {
              patch(ctx, { imageDropActive: true });
            }
          } else if (event.type === 'leave') {
            patch(ctx, { imageDropActive: false });
          } else if (event.type === 'drop') {
            patch(ctx, { imageDropActive: false });
            actions.dropImageSearch(event.paths).catch(ignoreFailure);
          }
        }),
      )
      .then(
        (stop) => {
          if (active) {
            unlisten = stop;
          } else {
            stop();
          }
        },
        () => {
          if (active) {
            patch(ctx, { imageDropActive: false });
          }
        },
      );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [ctx, actions]);

  // The recent search terms survive a reload.
  const savedTerms = useRef(state.recentSearchTerms);
  useEffect(() => {
    if (savedTerms.current !== state.recentSearchTerms) {
      savedTerms.current = state.recentSearchTerms;
      saveRecentSearchTerms(state.recentSearchTerms);
    }
  }, [state.recentSearchTerms]);

  return { state, actions };
}
