import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { withAssetUrls } from '../../api/backend-client';
import { settle } from '../../testing/app-root-harness';
import { deferred } from '../../testing/fake-bridge';
import { asset, errorItem, folder, summary } from '../../testing/fixtures';
import { renderApp } from '../../testing/render-app';
import { currentFolder, dashboardFigures } from './dashboard-figures';
import { HomeScreen, type HomeScreenProps } from './home-screen';

const withFolders = (fields: Parameters<typeof summary>[0]) => ({
  sourceFolders: [folder('projects', { path: '/home/dana/Projects' })],
  indexingSummary: summary(fields),
});

const searchField = () => screen.getByRole('searchbox', { name: '搜索文字，或上传图片' });
const statusLine = () => screen.getByRole('status');
const currentScreen = () =>
  within(screen.getByRole('navigation')).getByRole('button', { current: 'page' }).textContent;

describe('dashboard figures', () => {
  it.each([
    // discovered, indexed, pending, errors, folders -> total, processed, shown
    [150, 100, 50, 0, 1, 150, 100, 66],
    [10, 8, 0, 2, 1, 10, 10, 100],
    [0, 0, 0, 0, 1, 0, 0, 0],
    [1000, 999, 1, 0, 1, 1000, 999, 99],
    [100, 995, 5, 0, 1, 1000, 995, 99],
    [150, 100, 50, 0, 0, 150, 100, 0],
    [3, 2, 0, 0, 1, 3, 3, 100],
    [200, 133, 0, 0, 1, 200, 200, 100],
  ])(
    'discovered %i, indexed %i, pending %i, errors %i, folders %i: total %i, processed %i, bar %i',
    (discovered, indexed, pending, errors, folders, total, processed, shown) => {
      const figures = dashboardFigures(summary({ discovered, indexed, pending, errors }), folders, 0);
      expect([figures.total, figures.processed, figures.shownPercentage]).toEqual([total, processed, shown]);
    },
  );

  it('counts the error items held when they outnumber the summary', () => {
    expect(dashboardFigures(summary({ errors: 0 }), 1, 2).issueCount).toBe(2);
    expect(dashboardFigures(summary({ errors: 5 }), 1, 2).issueCount).toBe(5);
  });

  it('takes the folder being scanned as the current one, else the first', () => {
    expect(currentFolder([folder('a'), folder('b', { status: 'indexing' })])?.id).toBe('b');
    expect(currentFolder([folder('a'), folder('b')])?.id).toBe('a');
    expect(currentFolder([])).toBeUndefined();
  });
});

describe('the home screen', () => {
  it('is empty until the initial state is loaded, then invites a first-use user to add folders', async () => {
    const props: HomeScreenProps = {
      folderCount: 0,
      folders: [],
      initialStateLoaded: false,
      indexingActive: false,
      summary: summary(),
      errorItems: [],
      recentAssets: [],
      recentSearchTerms: [],
      onAddFolders: vi.fn(),
      onOpenLibrary: vi.fn(),
      onOpenProgress: vi.fn(),
      onImageSearch: vi.fn(async () => undefined),
      onSearch: vi.fn(async () => undefined),
    };
    const { rerender } = render(<HomeScreen {...props} />);
    expect(screen.getByRole('region', { name: '首页' })).toBeEmptyDOMElement();

    rerender(<HomeScreen {...props} initialStateLoaded />);
    expect(screen.getByRole('heading', { name: '添加设计素材文件夹，开始本地 AI 搜索' })).toBeInTheDocument();
    expect(within(screen.getByRole('list', { name: '使用步骤' })).getAllByRole('listitem')).toHaveLength(3);
    fireEvent.click(screen.getByRole('button', { name: '添加文件夹' }));
    expect(props.onAddFolders).toHaveBeenCalledTimes(1);
  });

  it('shows 150 discovered, 100 indexed and 50 pending as 66 % with its counters', async () => {
    await renderApp(withFolders({ discovered: 150, indexed: 100, pending: 50 }));
    const counters = screen.getByRole('group', { name: '素材库概览' });
    expect(within(counters).getByRole('button', { name: /可搜索/ })).toHaveTextContent('100');
    expect(within(counters).getByRole('button', { name: /整理中/ })).toHaveTextContent('50');
    expect(within(counters).getByRole('button', { name: /素材总数/ })).toHaveTextContent('150');
    expect(within(counters).getByRole('button', { name: /需要处理/ })).toHaveTextContent('0');
    expect(screen.getByRole('progressbar', { name: '部分素材仍在整理' })).toHaveAttribute('aria-valuenow', '66');
    expect(screen.getByText('66%')).toBeInTheDocument();
    expect(screen.getByText('已处理 100')).toBeInTheDocument();
    expect(screen.getByText('还有 50 个待整理')).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: /需要处理/ })).not.toBeInTheDocument();
  });

  it('shows the path of the folder being scanned while indexing, and groups large numbers', async () => {
    await renderApp({
      sourceFolders: [folder('a', { path: '/home/dana/A' }), folder('b', { path: '/home/dana/B', status: 'indexing' })],
      indexingSummary: summary({ discovered: 12345, indexed: 12000, pending: 345 }),
    });
    expect(screen.getByRole('heading', { name: '正在整理素材库' })).toBeInTheDocument();
    expect(screen.getByText('正在处理：/home/dana/B')).toBeInTheDocument();
    expect(screen.getByText('已处理 12,000')).toBeInTheDocument();
  });

  it('shows the issues card with the error items held, even when the summary counts none', async () => {
    const longPath = `/home/dana/${'very-long-folder-name/'.repeat(4)}broken.jpg`;
    await renderApp(withFolders({ discovered: 10, indexed: 8, errors: 0 }), (bridge) =>
      bridge.on('errors_list', [
        errorItem('e1', { path: longPath }),
        errorItem('e2', { path: null, message: 'Decoder gave up' }),
      ]),
    );
    const card = screen.getByRole('heading', { name: '2 个素材需要处理' }).closest('section')!;
    expect(within(card).getByText('这些素材可能损坏或格式不支持，不影响其他 8 个素材搜索。')).toBeInTheDocument();
    const shortened = within(card).getByText('.../very-long-folder-name/very-long-folder-name/broken.jpg');
    expect(shortened.closest('li')).toHaveAttribute('title', longPath);
    expect(within(card).getByText('Decoder gave up')).toBeInTheDocument();
    expect(within(card).getAllByText('这个素材暂时无法处理')).toHaveLength(2);
  });

  it('waits for the details of issues the summary counts', async () => {
    await renderApp(withFolders({ discovered: 10, indexed: 8, errors: 3 }));
    expect(screen.getByRole('heading', { name: '3 个素材需要处理' })).toBeInTheDocument();
    expect(screen.getByText('正在加载问题明细...')).toBeInTheDocument();
  });

  it('opens the settings screen from the progress card and the library from the searchable counter', async () => {
    const app = await renderApp(withFolders({ discovered: 3, indexed: 3 }));
    await app.user.click(screen.getByRole('button', { name: '查看进度' }));
    expect(currentScreen()).toBe('设置');
    await app.openScreen('首页');
    await app.user.click(screen.getByRole('button', { name: /可搜索/ }));
    expect(currentScreen()).toBe('素材库');
  });
});

describe('searching from the home screen', () => {
  it('shows "searching" at once and hands the trimmed text over after a frame', async () => {
    const app = await renderApp(withFolders({ discovered: 3, indexed: 3 }));
    app.bridge.clearCalls();
    await app.user.type(searchField(), '  oak chair  ');
    fireEvent.submit(searchField().closest('form')!);
    expect(statusLine()).toHaveTextContent('正在搜索中...');
    expect(currentScreen()).toBe('首页');
    await settle(100);
    expect(currentScreen()).toBe('素材库');
    expect(app.bridge.argsOf('search_text')).toEqual([
      expect.objectContaining({ query: 'oak chair', offset: 0 }),
    ]);
  });

  it('opens the library without a search when only spaces were submitted', async () => {
    const app = await renderApp(withFolders({ discovered: 3, indexed: 3 }));
    app.bridge.clearCalls();
    await app.user.type(searchField(), '   {Enter}');
    await settle(100);
    expect(currentScreen()).toBe('素材库');
    expect(app.bridge.countOf('search_text')).toBe(0);
    expect(app.bridge.countOf('library_list_assets')).toBe(0);
  });

  it('submits Enter pressed during composition only when the composition ends, with the composed text', async () => {
    const app = await renderApp(withFolders({ discovered: 3, indexed: 3 }));
    app.bridge.clearCalls();
    const field = searchField();
    field.focus();
    fireEvent.compositionStart(field);
    fireEvent.change(field, { target: { value: 'ke' } });
    await app.user.keyboard('{Enter}');
    await settle(100);
    expect(currentScreen()).toBe('首页');
    expect(statusLine()).not.toHaveTextContent('正在搜索中');

    fireEvent.compositionEnd(field, { target: { value: '客厅' } });
    await settle(100);
    expect(currentScreen()).toBe('素材库');
    expect(app.bridge.argsOf('search_text')).toEqual([expect.objectContaining({ query: '客厅' })]);
  });

  it('only updates the field when a composition ends without Enter', async () => {
    await renderApp(withFolders({ discovered: 3, indexed: 3 }));
    const field = searchField();
    fireEvent.compositionStart(field);
    fireEvent.compositionEnd(field, { target: { value: '木饰面' } });
    await settle(100);
    expect(field).toHaveValue('木饰面');
    expect(currentScreen()).toBe('首页');
  });

  it('searches a suggested term and a recent term', async () => {
    const app = await renderApp(withFolders({ discovered: 3, indexed: 3 }), (bridge) =>
      bridge.on('history_list_recent_searches', [
        { id: 's1', queryText: 'walnut', searchType: 'text', referenceImagePath: null, resultCount: 1, lastUsedAt: '' },
      ]),
    );
    await app.user.click(screen.getByRole('button', { name: /walnut.*再次搜索/ }));
    await settle(100);
    expect(app.bridge.argsOf('search_text').at(-1)).toMatchObject({ query: 'walnut' });

    await app.openScreen('首页');
    await app.user.click(screen.getByRole('button', { name: '拱形门' }));
    await settle(100);
    expect(app.bridge.argsOf('search_text').at(-1)).toMatchObject({ query: '拱形门' });
  });

  it('shows "searching" while the image picker is open and stops when it is cancelled', async () => {
    const answer = deferred<string | null>();
    const app = await renderApp(withFolders({ discovered: 3, indexed: 3 }));
    app.bridge.dialog.open = () => answer.promise;
    await app.user.click(screen.getByRole('button', { name: '以图搜图' }));
    expect(statusLine()).toHaveTextContent('正在搜索中...');
    await act(async () => answer.resolve(null));
    await settle();
    expect(statusLine()).not.toHaveTextContent('正在搜索中');
    expect(currentScreen()).toBe('首页');
  });
});

describe('recent activity', () => {
  it('shows at most four terms and assets, with tags or the default text', async () => {
    const viewed = [
      asset('v1', { fileName: 'one.jpg', tags: ['oak', 'warm', 'matte'] }),
      asset('v2', { fileName: 'two.jpg' }),
      ...['v3', 'v4', 'v5'].map((id) => asset(id)),
    ];
    await renderApp(withFolders({ discovered: 3, indexed: 3 }), (bridge) =>
      bridge
        .on('history_list_recent_asset_views', viewed.map((item) => ({ asset: item, source: 'library', viewedAt: '' })))
        .on(
          'history_list_recent_searches',
          ['a', 'b', 'c', 'd', 'e'].map((text) => ({
            id: text, queryText: text, searchType: 'text', referenceImagePath: null, resultCount: 1, lastUsedAt: '',
          })),
        ),
    );
    expect(screen.getAllByRole('button', { name: /再次搜索/ })).toHaveLength(4);
    const assetsBlock = screen.getByRole('group', { name: '最近查看' });
    expect(within(assetsBlock).getAllByRole('listitem')).toHaveLength(4);
    expect(within(assetsBlock).getByText('oak · warm')).toBeInTheDocument();
    expect(within(assetsBlock).getAllByText('本地图片')).toHaveLength(3);
  });

  it('shows a viewed image by its thumbnail, else at card size, never the original', async () => {
    const viewed = [asset('v1', { thumbnailPath: '/data/thumbnails/v1.jpg' }), asset('v2')];
    const app = await renderApp(withFolders({ discovered: 2, indexed: 2 }), (bridge) =>
      bridge.on('history_list_recent_asset_views', viewed.map((item) => ({ asset: item, source: 'library', viewedAt: '' }))),
    );
    const images = [...screen.getByRole('group', { name: '最近查看' }).querySelectorAll('img')];
    expect(images.map((image) => image.getAttribute('src'))).toEqual([
      app.bridge.fileSrc('/data/thumbnails/v1.jpg'),
      `${app.bridge.fileSrc('/home/dana/pictures/v2.jpg')}?size=320`,
    ]);
  });

  it('colours the placeholder of an asset without an image by its kind', () => {
    const props = {
      recentAssets: [
        { ...withAssetUrls(asset('w', { kind: 'wood' }), () => ''), localImageUrl: '', cardImageUrl: '' },
        { ...withAssetUrls(asset('x', { kind: 'sofa' }), () => ''), localImageUrl: '', cardImageUrl: '' },
      ],
    };
    render(
      <HomeScreen
        folderCount={1}
        folders={[folder('a')]}
        initialStateLoaded
        indexingActive={false}
        summary={summary()}
        errorItems={[]}
        recentSearchTerms={[]}
        onAddFolders={vi.fn()}
        onOpenLibrary={vi.fn()}
        onOpenProgress={vi.fn()}
        onImageSearch={vi.fn(async () => undefined)}
        onSearch={vi.fn(async () => undefined)}
        {...props}
      />,
    );
    const items = within(screen.getByRole('group', { name: '最近查看' })).getAllByRole('listitem');
    expect(items[0]!.querySelector('img')).toBeNull();
    expect(items[0]!.firstElementChild).toHaveClass('kind-wood');
    expect(items[1]!.firstElementChild).toHaveClass('kind-other');
  });
});
