import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { startI18n } from '../i18n/i18n';
import { removeFakeBridge } from './fake-bridge';

// Testing Library recognises fake timers only through a global `jest`; with Vitest's clock in its
// place, its waits advance the fake clock instead of waiting for a timer that never fires.
Object.assign(globalThis, {
  jest: { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) },
});

// Whole-page tests take a second or two on an idle machine; on a shared, busy one the default
// five seconds cut them off mid-way, and the cut-off test then disturbs the next ones.
vi.setConfig({ testTimeout: 20_000 });

beforeEach(async () => {
  window.localStorage.clear();
  await startI18n('zh-CN');
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});
