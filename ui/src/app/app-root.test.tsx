import { StrictMode } from 'react';
import { act, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { changeLanguage } from '../i18n/i18n';
import { installFakeBridge, type FakeBridge } from '../testing/fake-bridge';
import { answerLikeAnEmptyCore, assets, folder, initialState, summary } from '../testing/fixtures';
import { AppRoot } from './app-root';
import { useAppRoot } from './use-app-root';

function startCore(withFolders: boolean): FakeBridge {
  const bridge = answerLikeAnEmptyCore(installFakeBridge());
  if (withFolders) {
    bridge.on(
      'app_get_initial_state',
      initialState({ sourceFolders: [folder('library-1')], indexingSummary: summary({ discovered: 3, indexed: 3 }) }),
    );
    bridge.on('library_list_assets', assets(3));
  }
  return bridge;
}

async function renderApp(withFolders = true) {
  const bridge = startCore(withFolders);
  render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
  const navigation = screen.getByRole('navigation', { name: '主导航' });
  await waitFor(() => expect(bridge.countOf('history_list_recent_searches')).toBeGreaterThan(0));
  return { bridge, navigation };
}

describe('AppRoot in its frame', () => {
  it('starts on the home screen without a top bar', async () => {
    const { navigation } = await renderApp();
    expect(within(navigation).getByRole('button', { name: '首页' })).toHaveAttribute('aria-current', 'page');
    // The home screen's own greeting is the only page heading: no top bar title above it.
    expect(screen.getAllByRole('heading', { level: 1 }).map((heading) => heading.textContent)).toEqual([
      '下午好，欢迎回来！',
    ]);
    expect(screen.getByText('Quistal')).toBeInTheDocument();
  });

  it('switches screens from the sidebar, with the library\'s title, subtitle and add button', async () => {
    const user = userEvent.setup();
    const { navigation } = await renderApp();
    await user.click(within(navigation).getByRole('button', { name: '素材库' }));
    expect(within(navigation).getByRole('button', { name: '素材库' })).toHaveAttribute('aria-current', 'page');
    expect(within(navigation).getByRole('button', { name: '首页' })).not.toHaveAttribute('aria-current');
    expect(screen.getByRole('heading', { level: 1, name: '素材库' })).toBeInTheDocument();
    expect(screen.getByText('添加文件夹后即可开始搜索。')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: '添加本地文件夹' }));
    const dialog = screen.getByRole('dialog', { name: '设置素材库' });
    await user.click(within(dialog).getByRole('button', { name: '关闭设置' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();

    await user.click(within(navigation).getByRole('button', { name: '设置' }));
    const settingsTitle = screen.getByRole('heading', { level: 1, name: '设置' });
    expect(screen.getByText('管理 AI 搜索、本地素材库和数据。')).toBeInTheDocument();
    // The settings screen adds folders from its own panel; its top bar has no button.
    expect(within(settingsTitle.closest('header')!).queryByRole('button')).not.toBeInTheDocument();
  });

  it('opens the onboarding dialog by itself once on a first start', async () => {
    const user = userEvent.setup();
    const { navigation } = await renderApp(false);
    const dialog = await screen.findByRole('dialog', { name: '设置素材库' });
    expect(dialog).toHaveAttribute('data-component', 'onboarding-modal');
    await user.click(within(dialog).getByRole('button', { name: '关闭设置' }));
    await user.click(within(navigation).getByRole('button', { name: '设置' }));
    await user.click(within(navigation).getByRole('button', { name: '首页' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('shows every text in the new language after a switch', async () => {
    const user = userEvent.setup();
    const { navigation } = await renderApp();
    await act(() => changeLanguage('en-US'));
    await user.click(within(screen.getByRole('navigation', { name: 'Main navigation' })).getByRole('button', { name: 'Library' }));
    expect(screen.getByRole('heading', { level: 1, name: 'Library' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Add local folder' })).toBeInTheDocument();
    expect(screen.getByText('Library running normally')).toBeInTheDocument();
    expect(navigation).toBeInTheDocument();
  });
});

describe('files dragged onto the window', () => {
  it('marks an image drag, and a drop searches with the first image on the library screen', async () => {
    const { bridge, navigation } = await renderApp();
    bridge.on('search_image', assets(2));
    await waitFor(() => expect(bridge.dragDropListenerCount()).toBe(1));

    act(() => bridge.dragDrop({ type: 'enter', paths: ['/refs/notes.txt', '/refs/arch.JPG'] }));
    act(() => bridge.dragDrop({ type: 'drop', paths: ['/refs/scan.heic', '/refs/arch.JPG'] }));
    await waitFor(() => expect(bridge.argsOf('search_image')).toHaveLength(1));
    expect(bridge.argsOf('search_image')[0]).toMatchObject({ imagePath: '/refs/arch.JPG' });
    expect(within(navigation).getByRole('button', { name: '素材库' })).toHaveAttribute('aria-current', 'page');
  });

  it('shows an image drag over the window until it leaves or drops', async () => {
    const bridge = startCore(true);
    const { result, unmount } = renderHook(() => useAppRoot());
    await waitFor(() => expect(bridge.dragDropListenerCount()).toBe(1));
    act(() => bridge.dragDrop({ type: 'enter', paths: ['/refs/notes.txt'] }));
    expect(result.current.state.imageDropActive).toBe(false);
    act(() => bridge.dragDrop({ type: 'enter', paths: ['/refs/notes.txt', '/refs/arch.tiff'] }));
    expect(result.current.state.imageDropActive).toBe(true);
    act(() => bridge.dragDrop({ type: 'over' }));
    expect(result.current.state.imageDropActive).toBe(true);
    act(() => bridge.dragDrop({ type: 'leave' }));
    expect(result.current.state.imageDropActive).toBe(false);
    act(() => bridge.dragDrop({ type: 'enter', paths: ['/refs/arch.tiff'] }));
    act(() => bridge.dragDrop({ type: 'drop', paths: ['/refs/notes.txt'] }));
    expect(result.current.state.imageDropActive).toBe(false);
    unmount();
    expect(bridge.dragDropListenerCount()).toBe(0);
  });

  it('starts nothing for a drop without an image', async () => {
    const { bridge, navigation } = await renderApp();
    await waitFor(() => expect(bridge.dragDropListenerCount()).toBe(1));
    act(() => bridge.dragDrop({ type: 'drop', paths: ['/refs/scan.heic'] }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(bridge.countOf('search_image')).toBe(0);
    expect(within(navigation).getByRole('button', { name: '首页' })).toHaveAttribute('aria-current', 'page');
  });
});
