// Runs `useAppRoot` against a fake bridge under fake timers, the way `AppRoot` runs it.

import { act, renderHook } from '@testing-library/react';
import { vi } from 'vitest';
import type { InitialAppState } from '../api/types';
import { useAppRoot } from '../app/use-app-root';
import { answerLikeAnEmptyCore, initialState } from './fixtures';
import { installFakeBridge, type FakeBridge } from './fake-bridge';

/** Lets every answer already given arrive, then moves the clock by `ms`. */
export async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
    if (ms > 0) {
      await vi.advanceTimersByTimeAsync(ms);
    }
  });
}

export interface Harness {
  bridge: FakeBridge;
  model: () => ReturnType<typeof useAppRoot>;
  state: () => ReturnType<typeof useAppRoot>['state'];
  actions: () => ReturnType<typeof useAppRoot>['actions'];
  /** Runs an action inside act and lets its answers arrive. */
  run: <T>(action: () => Promise<T> | T) => Promise<T>;
  unmount: () => void;
}

/**
 * Starts the root with an empty core whose initial state is `initial`; `prepare` can change the
 * answers before the first command is sent.
 */
export async function startAppRoot(
  initial: Partial<InitialAppState> = {},
  prepare: (bridge: FakeBridge) => void = () => undefined,
): Promise<Harness> {
  vi.useFakeTimers();
  const bridge = answerLikeAnEmptyCore(installFakeBridge());
  bridge.on('app_get_initial_state', initialState(initial));
  prepare(bridge);
  const rendered = renderHook(() => useAppRoot());
  await settle();
  const model = () => rendered.result.current;
  return {
    bridge,
    model,
    state: () => model().state,
    actions: () => model().actions,
    run: async (action) => {
      let result!: Awaited<ReturnType<typeof action>>;
      await act(async () => {
        result = await action();
      });
      await settle();
      return result;
    },
    unmount: rendered.unmount,
  };
}
