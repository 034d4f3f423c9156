import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../i18n/i18n';
import { settle } from '../testing/app-root-harness';
import { installFakeBridge } from '../testing/fake-bridge';
import { answerLikeAnEmptyCore, folder, initialState, summary } from '../testing/fixtures';
import { AppPage } from './app-page';

async function renderPage(onReload = vi.fn()) {
  vi.useFakeTimers();
  const bridge = answerLikeAnEmptyCore(installFakeBridge());
  bridge.on('app_get_initial_state', initialState({ sourceFolders: [folder('a')], indexingSummary: summary() }));
  render(<AppPage onReload={onReload} />);
  await settle();
  return { bridge, onReload };
}

describe('the page when a view fails', () => {
  it('shows a short message with a reload button instead of a blank window', async () => {
    // React reports the caught failure on the console; it is expected here.
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { bridge, onReload } = await renderPage();
    expect(screen.getByRole('navigation')).toBeInTheDocument();
    // A finished scan whose folder list is missing: every view that lists folders fails.
    act(() =>
      bridge.emit('indexing://progress', { type: 'scan_completed', indexingSummary: summary() }),
    );
    await settle();
    expect(screen.queryByRole('navigation')).not.toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('页面出现错误');
    const user = userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
    await user.click(screen.getByRole('button', { name: '重新加载' }));
    expect(onReload).toHaveBeenCalledTimes(1);
  });

  it('shows the message in the interface language', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act(() => changeLanguage('en-US'));
    const { bridge } = await renderPage();
    act(() => bridge.emit('indexing://progress', { type: 'scan_completed', indexingSummary: summary() }));
    await settle();
    expect(screen.getByRole('button', { name: 'Reload' })).toBeInTheDocument();
  });
});
