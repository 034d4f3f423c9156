import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { startI18n } from '../i18n/i18n';
import { removeFakeBridge } from './fake-bridge';

beforeEach(async () => {
  window.localStorage.clear();
  await startI18n('zh-CN');
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});
