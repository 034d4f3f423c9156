import { act, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { settle } from '../../testing/app-root-harness';
import { folder, summary } from '../../testing/fixtures';
import { renderApp } from '../../testing/render-app';
import { parseSizeLabel } from './size-label';

const dialog = () => screen.getByRole('dialog', { name: '设置素材库' });
const primaryButton = () => within(dialog()).getAllByRole('button').at(-1)!;

describe('size labels of folders', () => {
  it.each([
    ['Scanning', { kind: 'scanning' }],
    ['12,345 files', { kind: 'files', count: 12345 }],
    ['1 FILES', { kind: 'files', count: 1 }],
    ['0 files', { kind: 'files', count: 0 }],
    ['1.2 GB', { kind: 'text', text: '1.2 GB' }],
    ['12,345  files', { kind: 'text', text: '12,345  files' }],
    [', files', { kind: 'text', text: ', files' }],
    ['scanning', { kind: 'text', text: 'scanning' }],
    ['Saved', { kind: 'text', text: 'Saved' }],
  ])('reads %j', (label, expected) => {
    expect(parseSizeLabel(label)).toEqual(expected);
  });

  it('shows counts and "Scanning" in the interface language, other labels unchanged', async () => {
    const app = await renderApp({
      sourceFolders: [
        folder('a', { name: 'Projects', sizeLabel: '12,345 files' }),
        folder('b', { name: 'Materials', sizeLabel: 'Scanning' }),
        folder('c', { name: 'Archive', sizeLabel: '1.2 GB' }),
        folder('d', { name: 'Single', sizeLabel: '1 file' }),
      ],
    });
    await app.openScreen('素材库');
    await app.user.click(screen.getByRole('button', { name: '添加本地文件夹' }));
    const sizes = () => [...screen.getByRole('dialog').querySelectorAll('.onboarding-folder-size')].map((size) => size.textContent);
    // The English texts read like the core's own labels; only the Chinese ones show the mapping.
    expect(sizes()).toEqual(['12,345 个文件', '扫描中', '1.2 GB', '1 file']);
    await act(() => changeLanguage('en-US'));
    expect(sizes()).toEqual(['12,345 files', 'Scanning', '1.2 GB', '1 file']);
  });
});

describe('the onboarding dialog', () => {
  it('opens by itself once at first start, and again only after a reload', async () => {
    const app = await renderApp();
    expect(dialog()).toHaveAttribute('data-component', 'onboarding-modal');
    await app.user.click(within(dialog()).getByRole('button', { name: '关闭设置' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    await app.openScreen('设置');
    await app.openScreen('首页');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();

    app.unmount();
    await renderApp();
    expect(dialog()).toBeInTheDocument();
  });

  it('adds folders from the empty first step, then walks the three steps and starts indexing', async () => {
    const app = await renderApp({}, (bridge) => {
      bridge.openAnswers.push(['/home/dana/Projects']);
      bridge
        .on('library_choose_folders', [folder('projects', { name: 'Projects', path: '/home/dana/Projects', status: 'queued', sizeLabel: '3 files' })])
        .on('indexing_start', {
          sourceFolders: [folder('projects', { status: 'indexing' })],
          indexingSummary: summary({ discovered: 3, pending: 3 }),
        });
    });
    expect(within(dialog()).getByRole('button', { name: '上一步' })).toBeDisabled();
    expect(primaryButton()).toHaveTextContent('添加文件夹');
    // The large empty-state button comes first; the foot's primary button reads the same.
    await app.user.click(within(dialog()).getAllByRole('button', { name: '添加文件夹' })[0]!);
    await settle();
    expect(app.bridge.argsOf('library_choose_folders')[0]).toMatchObject({ paths: ['/home/dana/Projects'] });
    expect(within(dialog()).getByText('Projects')).toBeInTheDocument();
    expect(within(dialog()).getByText('3 个文件')).toBeInTheDocument();

    await app.user.click(primaryButton());
    expect(within(dialog()).getByRole('heading', { name: '索引优先级' })).toBeInTheDocument();
    const chips = ['最近项目优先', '材质优先', '小文件优先', '均衡'].map((name) =>
      within(dialog()).getByRole('button', { name }),
    );
    expect(chips.map((chip) => chip.getAttribute('aria-pressed'))).toEqual(['true', 'false', 'false', 'false']);
    await app.user.click(chips[1]!);
    expect(within(dialog()).getByRole('button', { name: '材质优先' })).toHaveAttribute('aria-pressed', 'true');

    await app.user.click(primaryButton());
    expect(within(dialog()).getByText('已选择 1 个文件夹')).toBeInTheDocument();
    expect(within(dialog()).getByText('材质优先')).toBeInTheDocument();
    expect(within(dialog()).getByText('文件和 embedding 都保留在本机')).toBeInTheDocument();
    expect(primaryButton()).toHaveTextContent('开始索引');

    await app.user.click(primaryButton());
    await settle();
    expect(app.bridge.argsOf('library_choose_folders')[1]).toMatchObject({
      paths: ['/home/dana/Projects'],
      options: { priorityStrategy: 'Materials first' },
    });
    expect(app.bridge.argsOf('indexing_start')).toEqual([{ libraryIds: ['projects'] }]);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('shows the notice for a folder nested in an added one and adds nothing', async () => {
    const held = folder('design', { name: 'Design', path: '/home/dana/Design' });
    const app = await renderApp({ sourceFolders: [held] }, (bridge) => {
      bridge.openAnswers.push(['/home/dana/Design/Projects']);
    });
    await app.openScreen('素材库');
    await app.user.click(screen.getByRole('button', { name: '添加本地文件夹' }));
    await app.user.click(within(dialog()).getAllByRole('button', { name: '添加文件夹' })[0]!);
    await settle();
    expect(app.bridge.messages.map((notice) => notice.message)).toEqual([
      '这个文件夹已经包含在已添加的文件夹中，或包含已添加的文件夹。为避免重复索引，只保留其中一个层级。',
    ]);
    expect(app.bridge.countOf('library_choose_folders')).toBe(0);
    expect(within(dialog()).getByText('/home/dana/Design')).toBeInTheDocument();
    expect(within(dialog()).queryByText('/home/dana/Design/Projects')).not.toBeInTheDocument();
  });

  it('asks for folders instead of going on while none is selected', async () => {
    const app = await renderApp({ sourceFolders: [folder('a', { selected: false })] });
    await app.openScreen('素材库');
    await app.user.click(screen.getByRole('button', { name: '添加本地文件夹' }));
    expect(primaryButton()).toHaveTextContent('添加文件夹');
    await app.user.click(primaryButton());
    await settle();
    expect(app.bridge.openRequests).toHaveLength(1);
    expect(app.bridge.openRequests[0]).toMatchObject({ directory: true, multiple: true });
    expect(within(dialog()).getByRole('heading', { name: '选择文件夹' })).toBeInTheDocument();
  });

  it('reads "start indexing" on the last step but starts nothing without a selected folder', async () => {
    const app = await renderApp({ sourceFolders: [folder('a')] });
    await app.openScreen('素材库');
    await app.user.click(screen.getByRole('button', { name: '添加本地文件夹' }));
    await app.user.click(primaryButton());
    await app.user.click(primaryButton());
    // Only the core can unselect a folder; a finished scan brings its answer.
    act(() =>
      app.bridge.emit('indexing://progress', {
        type: 'scan_completed',
        sourceFolders: [folder('a', { selected: false })],
        indexingSummary: summary(),
      }),
    );
    await settle();
    expect(within(dialog()).getByText('已选择 0 个文件夹')).toBeInTheDocument();
    expect(primaryButton()).toHaveTextContent('开始索引');
    app.bridge.clearCalls();
    await app.user.click(primaryButton());
    await settle();
    expect(app.bridge.commands()).not.toContain('library_choose_folders');
    expect(app.bridge.commands()).not.toContain('indexing_start');
    expect(dialog()).toBeInTheDocument();
  });

  it('takes the focus, keeps Tab and Shift+Tab inside, and gives the focus back when closed', async () => {
    const app = await renderApp({ sourceFolders: [folder('a')] });
    await app.openScreen('素材库');
    const opener = screen.getByRole('button', { name: '添加本地文件夹' });
    await app.user.click(opener);
    expect(dialog()).toContainElement(document.activeElement as HTMLElement);
    const visited = new Set<Element | null>();
    for (let press = 0; press < 8; press += 1) {
      await app.user.tab();
      visited.add(document.activeElement);
      expect(dialog()).toContainElement(document.activeElement as HTMLElement);
    }
    // Every enabled control of the dialog is reached: close, add folder, the primary button.
    expect(visited.size).toBe(3);
    for (let press = 0; press < 4; press += 1) {
      await app.user.tab({ shift: true });
      expect(dialog()).toContainElement(document.activeElement as HTMLElement);
    }
    // The page behind the dialog cannot be used meanwhile.
    expect(screen.getByRole('navigation').closest('[inert]')).not.toBeNull();

    await app.user.click(within(dialog()).getByRole('button', { name: '关闭设置' }));
    expect(opener).toHaveFocus();
    expect(screen.getByRole('navigation').closest('[inert]')).toBeNull();
  });

  it('goes back a step and keeps the step when closed, and starts at step 1 when opened again', async () => {
    const app = await renderApp({ sourceFolders: [folder('a')] });
    await app.openScreen('素材库');
    await app.user.click(screen.getByRole('button', { name: '添加本地文件夹' }));
    await app.user.click(primaryButton());
    await app.user.click(primaryButton());
    expect(within(dialog()).getByRole('listitem', { current: 'step' })).toHaveTextContent('3');
    await app.user.click(within(dialog()).getByRole('button', { name: '上一步' }));
    expect(within(dialog()).getByRole('listitem', { current: 'step' })).toHaveTextContent('2');
    await app.user.click(within(dialog()).getByRole('button', { name: '关闭设置' }));
    await app.user.click(screen.getByRole('button', { name: '添加本地文件夹' }));
    expect(within(dialog()).getByRole('listitem', { current: 'step' })).toHaveTextContent('1');
  });
});
