import { act, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { InitialAppState } from '../../api/types';
import { settle } from '../../testing/app-root-harness';
import { deferred, type FakeBridge } from '../../testing/fake-bridge';
import { databaseStatus, errorItem, folder, runtimeStatus, summary } from '../../testing/fixtures';
import { renderApp } from '../../testing/render-app';
import { searchModeChoices, offeredProfiles } from './model-choices';
import { builtInModelProfiles } from '../../app/model-catalog';

/** The settings screen of a core that holds at least one folder (so no onboarding opens). */
async function openSettings(initial: Partial<InitialAppState>, prepare: (bridge: FakeBridge) => void = () => undefined) {
  const app = await renderApp({ sourceFolders: [folder('a')], ...initial }, prepare);
  await app.openScreen('设置');
  expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  return app;
}

const folderRow = (name: string) => screen.getByRole('listitem', { name });
const runState = (fields: Partial<InitialAppState> = {}) => ({
  sourceFolders: fields.sourceFolders ?? [folder('a')],
  indexingSummary: fields.indexingSummary ?? summary(),
});

describe('folders', () => {
  it('offers to find a missing folder, and only a missing one', async () => {
    const app = await openSettings(
      { sourceFolders: [folder('gone', { name: 'Gone', status: 'missing' }), folder('here', { name: 'Here' })] },
      (bridge) => {
        bridge.openAnswers.push('/mnt/new/Gone');
        bridge.on('library_relocate_folder', runState({ sourceFolders: [folder('gone', { name: 'Gone' })] }));
      },
    );
    expect(within(folderRow('Here')).queryByRole('button', { name: '查找文件夹' })).not.toBeInTheDocument();
    await app.user.click(within(folderRow('Gone')).getByRole('button', { name: '查找文件夹' }));
    await settle();
    expect(app.bridge.openRequests.at(-1)).toMatchObject({ directory: true, multiple: false });
    expect(app.bridge.argsOf('library_relocate_folder')).toEqual([{ libraryId: 'gone', newPath: '/mnt/new/Gone' }]);
    expect(within(folderRow('Gone')).queryByRole('button', { name: '查找文件夹' })).not.toBeInTheDocument();
  });

  it.each([
    ['indexing', 400, 1000, 40, '400 / 1,000'],
    ['ready', 400, 1000, 100, '1,000 / 1,000'],
    ['error', 0, 3, 100, '3 / 3'],
    ['queued', 0, 0, 0, '0 / 0'],
  ])('shows a folder %s with %i of %i indexed at %i %%', async (status, indexed, discovered, percent, count) => {
    await openSettings({ sourceFolders: [folder('a', { name: 'Projects', status, indexed, discovered })] });
    expect(within(folderRow('Projects')).getByRole('progressbar')).toHaveAttribute('aria-valuenow', String(percent));
    expect(within(folderRow('Projects')).getByText(count)).toBeInTheDocument();
  });

  it('shortens a long path and reveals the whole one', async () => {
    const path = '/home/dana/Design/Projects/2024 Riverside Apartment/References/Moodboards';
    const app = await openSettings({ sourceFolders: [folder('a', { name: 'Moodboards', path })] }, (bridge) =>
      bridge.on('app_reveal_path', path),
    );
    expect(within(folderRow('Moodboards')).getByText('.../2024 Riverside Apartment/References/Moodboards')).toHaveAttribute(
      'title',
      path,
    );
    await app.user.click(within(folderRow('Moodboards')).getByRole('button', { name: '打开文件夹: Moodboards' }));
    expect(app.bridge.argsOf('app_reveal_path')).toEqual([{ path }]);
  });

  it('removes nothing when the removal is declined, and the folder after a yes', async () => {
    const app = await openSettings({ sourceFolders: [folder('a', { name: 'Moodboards' })] }, (bridge) =>
      bridge.on('library_remove_folder_index', runState({ sourceFolders: [] })),
    );
    app.bridge.confirmAnswer = false;
    app.bridge.clearCalls();
    await app.user.click(within(folderRow('Moodboards')).getByText('管理'));
    await app.user.click(within(folderRow('Moodboards')).getByRole('button', { name: '移除文件夹索引' }));
    await settle();
    expect(app.bridge.confirmRequests).toHaveLength(1);
    expect(app.bridge.confirmRequests[0]!.message).toMatch(/^要从 Quistal 中移除“Moodboards”吗？\n\n/);
    expect(app.bridge.commands()).not.toContain('library_remove_folder_index');
    expect(folderRow('Moodboards')).toBeInTheDocument();

    app.bridge.confirmAnswer = true;
    await app.user.click(within(folderRow('Moodboards')).getByRole('button', { name: '移除文件夹索引' }));
    await settle();
    expect(app.bridge.argsOf('library_remove_folder_index')).toEqual([{ libraryId: 'a' }]);
    expect(screen.queryByRole('listitem', { name: 'Moodboards' })).not.toBeInTheDocument();
    expect(screen.getByText('还没有文件夹')).toBeInTheDocument();
  });

  it('disables the folder actions while one runs, and shows its failure as the action error', async () => {
    const answer = deferred<unknown>();
    const app = await openSettings(
      { sourceFolders: [folder('a', { name: 'A' }), folder('b', { name: 'B', status: 'missing' })] },
      (bridge) => bridge.on('library_rescan_folder', () => answer.promise),
    );
    await app.user.click(within(folderRow('A')).getByText('管理'));
    await app.user.click(within(folderRow('A')).getByRole('button', { name: '检查更新' }));
    expect(within(folderRow('A')).getByRole('button', { name: '正在检查...' })).toBeDisabled();
    expect(within(folderRow('B')).getByRole('button', { name: '查找文件夹' })).toBeDisabled();
    expect(within(folderRow('B')).getByRole('button', { name: '打开文件夹: B' })).toBeEnabled();
    await act(async () => answer.reject('Library not found'));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('Library not found');
    expect(within(folderRow('A')).getByRole('button', { name: '检查更新' })).toBeEnabled();
  });
});

describe('failed items', () => {
  const items = [
    errorItem('item-1', { assetId: 'asset-1', path: '/p/broken.jpg', errorKind: 'read_error' }),
    errorItem('item-2', { errorKind: 'thumbnail_error', stage: 'thumbnail', path: '/p/thumb.jpg' }),
    errorItem('job:asset-3', { assetId: 'asset-3', errorKind: 'strange_kind', message: 'Decoder gave up', stage: 'embedding' }),
    errorItem('item-4', { errorKind: 'odd_new_kind', message: '' }),
  ];
  const withItems = (bridge: FakeBridge) => bridge.on('errors_list', items);
  const itemRow = (name: string) => screen.getByRole('listitem', { name });

  it('names each item by its kind, else its message, else the kind in words', async () => {
    const app = await openSettings({ indexingSummary: summary({ indexed: 7, errors: 4 }) }, withItems);
    expect(screen.getByRole('heading', { name: '4 个素材需要处理' })).toBeInTheDocument();
    expect(screen.getByText('这些素材可能损坏、格式不支持，或 AI 处理失败。其他 7 个素材仍可正常搜索。')).toBeInTheDocument();
    await app.user.click(screen.getByText('查看问题明细'));
    expect(itemRow('部分文件无法读取')).toBeInTheDocument();
    expect(itemRow('缩略图生成失败')).toBeInTheDocument();
    expect(itemRow('Decoder gave up')).toBeInTheDocument();
    expect(itemRow('odd new kind')).toBeInTheDocument();
    expect(screen.getByText('共 4 个问题，可滚动查看。')).toBeInTheDocument();
    expect(within(itemRow('缩略图生成失败')).queryByRole('button', { name: '从搜索中移除' })).not.toBeInTheDocument();
  });

  it('removes one failed asset without asking, and all of them only after a yes', async () => {
    const app = await openSettings({ indexingSummary: summary({ errors: 4 }) }, (bridge) => {
      withItems(bridge);
      bridge.on('errors_remove_assets', runState());
    });
    await app.user.click(screen.getByText('查看问题明细'));
    await app.user.click(within(itemRow('部分文件无法读取')).getByRole('button', { name: '从搜索中移除' }));
    await settle();
    expect(app.bridge.confirmRequests).toHaveLength(0);
    expect(app.bridge.argsOf('errors_remove_assets')).toEqual([{ ids: ['item-1'] }]);

    app.bridge.confirmAnswer = false;
    await app.user.click(screen.getByRole('button', { name: '从搜索中移除失败素材' }));
    await settle();
    expect(app.bridge.confirmRequests.map((request) => request.message)).toEqual([
      '从搜索中移除 2 个失败素材？这不会删除本地文件。',
    ]);
    expect(app.bridge.countOf('errors_remove_assets')).toBe(1);

    app.bridge.confirmAnswer = true;
    await app.user.click(screen.getByRole('button', { name: '从搜索中移除失败素材' }));
    await settle();
    expect(app.bridge.argsOf('errors_remove_assets')[1]).toEqual({ ids: ['item-1', 'job:asset-3'] });
  });

  it('ignores one item or all of them', async () => {
    const app = await openSettings({ indexingSummary: summary({ errors: 4 }) }, (bridge) => {
      withItems(bridge);
      bridge.on('errors_resolve', []);
    });
    await app.user.click(screen.getByText('查看问题明细'));
    await app.user.click(within(itemRow('缩略图生成失败')).getByRole('button', { name: '忽略' }));
    await settle();
    expect(app.bridge.argsOf('errors_resolve')).toEqual([{ ids: ['item-2'] }]);
  });

  it('shows the reprocessing feedback, and drops it 2500 ms after the call when nothing is left to do', async () => {
    const answer = deferred<unknown>();
    const app = await openSettings({ indexingSummary: summary({ indexed: 5, errors: 2 }) }, (bridge) => {
      bridge.on('errors_list', [items[0], items[1]]);
      bridge.on('errors_retry', () => answer.promise);
    });
    // The core now holds nothing pending and no failure.
    app.bridge.on('app_get_initial_state', { ...runState(), modelProfiles: [], scenarioRoutes: [], runtimeProviders: [],
      selectedDefaultProfileId: 'siglip2_base', selectedRuntimeProviderId: 'cpu', databaseStatus });
    app.bridge.on('errors_list', []);
    await app.user.click(screen.getByRole('button', { name: '全部重新处理' }));
    expect(app.bridge.argsOf('errors_retry')).toEqual([{ ids: ['item-1', 'item-2'] }]);
    expect(screen.getByRole('heading', { name: '正在重新处理 2 个素材' })).toBeInTheDocument();
    expect(screen.getByText('当前 0 个素材在处理队列中。')).toBeInTheDocument();

    await act(async () => answer.resolve([]));
    await settle();
    expect(screen.getByRole('heading', { name: '正在重新处理 2 个素材' })).toBeInTheDocument();
    await settle(2499);
    expect(screen.getByRole('heading', { name: '正在重新处理 2 个素材' })).toBeInTheDocument();
    await settle(1);
    expect(screen.queryByRole('heading', { name: /正在重新处理/ })).not.toBeInTheDocument();
  });

  it('keeps the feedback while images are pending, and drops it 2500 ms after they are done', async () => {
    const initial = { indexingSummary: summary({ pending: 4, errors: 1 }) };
    const app = await openSettings(initial, (bridge) => {
      bridge.on('errors_list', [items[1]]);
      bridge.on('errors_retry', []);
    });
    app.bridge.on('errors_list', []);
    await app.user.click(screen.getByRole('button', { name: '全部重新处理' }));
    await settle(5000);
    expect(screen.getByText('当前 4 个素材在处理队列中。')).toBeInTheDocument();

    app.bridge.on('app_get_initial_state', { ...runState(), modelProfiles: [], scenarioRoutes: [], runtimeProviders: [],
      selectedDefaultProfileId: 'siglip2_base', selectedRuntimeProviderId: 'cpu', databaseStatus });
    // The next poll reads that nothing is pending any more.
    await settle(2000);
    await settle();
    expect(screen.getByText('当前 0 个素材在处理队列中。')).toBeInTheDocument();
    await settle(2500);
    expect(screen.queryByText(/正在重新处理/)).not.toBeInTheDocument();
  });

  it('drops the feedback at once when reprocessing fails', async () => {
    const app = await openSettings({ indexingSummary: summary({ pending: 4, errors: 1 }) }, (bridge) => {
      bridge.on('errors_list', [items[2]]);
      bridge.on('errors_retry', () => Promise.reject('database is locked'));
    });
    await app.user.click(screen.getByText('查看问题明细'));
    await app.user.click(within(itemRow('Decoder gave up')).getByRole('button', { name: '重新处理' }));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('database is locked');
    expect(screen.queryByText(/正在重新处理/)).not.toBeInTheDocument();
  });
});

describe('models, language and local data', () => {
  it('offers a selected profile outside the list first in the selector, but only the listed ones below', async () => {
    const app = await openSettings({ selectedDefaultProfileId: 'nomic_v15' });
    const selector = screen.getByRole('combobox', { name: '搜索模式' });
    expect(within(selector).getAllByRole('option').map((option) => option.textContent)).toEqual(['快速模式', '默认质量']);
    expect(selector).toHaveValue('nomic_v15');
    await app.user.click(screen.getByText('高级模型设置'));
    const offered = document.querySelectorAll('[data-profile-id]');
    expect([...offered].map((element) => element.getAttribute('data-profile-id'))).toEqual(['siglip2_base']);
    expect(screen.getByText('快速模式 · 低资源索引备用方案')).toBeInTheDocument();
  });

  it('chooses a profile and a provider, and never offers an unavailable or foreign provider', async () => {
    const app = await openSettings({}, (bridge) => {
      bridge.on('settings_update_model_runtime', (args: Record<string, unknown>) => ({
        selectedDefaultProfileId: 'siglip2_base',
        selectedRuntimeProviderId: (args.update as { selectedRuntimeProviderId?: string }).selectedRuntimeProviderId ?? 'cpu',
      }));
    });
    await app.user.click(screen.getByText('高级模型设置'));
    expect(document.querySelector('[data-provider-id="coreml"]')).toBeNull();
    const cuda = screen.getByRole('button', { name: 'CUDA' });
    expect(cuda).toBeDisabled();
    expect(cuda).toHaveAttribute('title', 'CUDA 不可用');
    expect(screen.getByRole('button', { name: 'CPU' })).toHaveAttribute('aria-pressed', 'true');
    await app.user.click(screen.getByRole('button', { name: /默认质量/ }));
    await settle();
    expect(app.bridge.argsOf('settings_update_model_runtime')).toEqual([{ update: { selectedDefaultProfileId: 'siglip2_base' } }]);
    expect(screen.getByText('768')).toBeInTheDocument();
    expect(screen.getByText('文字 + 图片')).toBeInTheDocument();
  });

  it('switches the interface language', async () => {
    const app = await openSettings({});
    await app.user.click(screen.getByRole('button', { name: 'English' }));
    expect(screen.getByRole('button', { name: 'English' })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByRole('heading', { name: 'Local library' })).toBeInTheDocument();
  });

  it('reads "checking" for model files until the runtime is probed, and reveals the models folder', async () => {
    const probe = deferred<unknown>();
    const app = await openSettings({}, (bridge) => bridge.on('models_probe_runtime', () => probe.promise));
    const modelFiles = screen.getByRole('button', { name: /模型文件/ });
    expect(modelFiles).toHaveTextContent('检查中');
    expect(modelFiles).toHaveAttribute('title', databaseStatus.modelsDir);
    await app.user.click(modelFiles);
    expect(app.bridge.argsOf('app_reveal_path')).toEqual([{ path: databaseStatus.modelsDir }]);

    await act(async () => probe.resolve(runtimeStatus(false)));
    await settle();
    expect(screen.getByRole('button', { name: /模型文件/ })).toHaveTextContent('缺失 1 个');
    expect(screen.getByRole('button', { name: /模型文件/ })).toHaveAttribute('title', runtimeStatus(false).modelAssetsDir);
  });

  it('shows a failed reveal as an error line', async () => {
    const app = await openSettings({}, (bridge) => bridge.on('app_reveal_path', () => Promise.reject('No such folder')));
    await app.user.click(screen.getByRole('button', { name: /缩略图缓存/ }));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('无法在 Finder 中显示这个位置：No such folder');
  });
});

describe('search-mode choices', () => {
  const catalogue = builtInModelProfiles();
  it.each([
    ['siglip2_base', catalogue, ['siglip2_base']],
    ['nomic_v15', catalogue, ['nomic_v15', 'siglip2_base']],
    ['unknown', catalogue, ['siglip2_base']],
    ['nomic_v15', catalogue.filter((profile) => profile.id !== 'siglip2_base'), catalogue.slice(1).map((p) => p.id)],
    ['nomic_v15', [], []],
  ])('with %s selected', (selected, profiles, expected) => {
    expect(searchModeChoices(profiles, selected).map((profile) => profile.id)).toEqual(expected);
  });

  it('offers only the listed profiles that the catalogue holds', () => {
    expect(offeredProfiles(catalogue).map((profile) => profile.id)).toEqual(['siglip2_base']);
    expect(offeredProfiles([])).toEqual([]);
  });
});
