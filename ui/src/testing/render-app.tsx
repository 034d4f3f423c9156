// Renders the whole page (`AppRoot` in its frame) against a fake bridge under fake timers, with
// a user who clicks and types, for tests of the screens as the user meets them.

import { render, screen, within } from '@testing-library/react';
import userEvent, { type UserEvent } from '@testing-library/user-event';
import { vi } from 'vitest';
import type { InitialAppState } from '../api/types';
import { AppRoot } from '../app/app-root';
import { settle } from './app-root-harness';
import { installFakeBridge, type FakeBridge } from './fake-bridge';
import { answerLikeAnEmptyCore, initialState } from './fixtures';

export interface RenderedApp {
  bridge: FakeBridge;
  user: UserEvent;
  /** Shows a screen through the sidebar, by its label. */
  openScreen: (label: string) => Promise<void>;
  unmount: () => void;
}

export async function renderApp(
  initial: Partial<InitialAppState> = {},
  prepare: (bridge: FakeBridge) => void = () => undefined,
): Promise<RenderedApp> {
  vi.useFakeTimers();
  const bridge = answerLikeAnEmptyCore(installFakeBridge());
  bridge.on('app_get_initial_state', initialState(initial));
  prepare(bridge);
  const user = userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
  const view = render(<AppRoot />);
  await settle();
  return {
    bridge,
    user,
    openScreen: async (label) => {
      const navigation = screen.getByRole('navigation');
      await user.click(within(navigation).getByRole('button', { name: label }));
      await settle();
    },
    unmount: view.unmount,
  };
}
