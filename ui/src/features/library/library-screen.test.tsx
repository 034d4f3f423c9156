import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { withAssetUrls } from '../../api/backend-client';
import type { Asset, AssetView } from '../../api/types';
import { settle } from '../../testing/app-root-harness';
import { deferred } from '../../testing/fake-bridge';
import { asset, assets, folder, summary } from '../../testing/fixtures';
import { renderApp } from '../../testing/render-app';
import { LibraryScreen, type LibraryScreenProps } from './library-screen';

const catalogue = (count: number) => assets(count);

/** The library screen of a core that holds `count` images and answers pages of them. */
async function openLibrary(count: number, prepare: Parameters<typeof renderApp>[1] = () => undefined) {
  const held = catalogue(count);
  const app = await renderApp(
    { sourceFolders: [folder('library-1')], indexingSummary: summary({ discovered: count, indexed: count }) },
    (bridge) => {
      bridge.on('library_list_assets', (args: Record<string, unknown>) => {
        const offset = Number(args.offset);
        return structuredClone(held.slice(offset, offset + Number(args.limit)));
      });
      bridge.on('search_text', (args: Record<string, unknown>) => structuredClone(held.slice(0, Math.min(3, count)).map(
        (item) => ({ ...item, fileName: `${String(args.query)}-${item.fileName}` }),
      )));
      prepare(bridge);
    },
  );
  await app.openScreen('素材库');
  await settle();
  return app;
}

type OpenLibrary = Awaited<ReturnType<typeof openLibrary>>;

/** The cards rendered; counted by their asset attribute, since hundreds of role queries are slow. */
const cards = () => [...document.querySelectorAll<HTMLElement>('[data-asset-id]')];
const resultsOf = () => cards()[0]!.closest<HTMLElement>('.library-results')!;
const searchField = () => screen.getByRole('searchbox');

/** Gives the results a size: jsdom lays nothing out. */
function sizeResults(element: HTMLElement, clientHeight: number, scrollHeight: number) {
  Object.defineProperty(element, 'clientHeight', { configurable: true, value: clientHeight });
  Object.defineProperty(element, 'scrollHeight', { configurable: true, value: scrollHeight });
}

async function scrollTo(top: number) {
  const results = resultsOf();
  results.scrollTop = top;
  fireEvent.scroll(results);
  await settle();
}

describe('progressive rendering and paging', () => {
  it('renders 96 cards per batch and asks the core for a page only when all held ones are shown', async () => {
    const app = await openLibrary(300);
    expect(cards()).toHaveLength(96);
    app.bridge.clearCalls();

    sizeResults(resultsOf(), 800, 10000);
    await scrollTo(8000); // 1200 px from the end: too far
    expect(cards()).toHaveLength(96);
    await scrollTo(8480); // exactly 720 px from the end
    expect(cards()).toHaveLength(120);
    expect(app.bridge.countOf('library_list_assets')).toBe(0);

    await scrollTo(9200);
    expect(app.bridge.argsOf('library_list_assets')).toEqual([{ limit: 120, offset: 120 }]);
    expect(cards()).toHaveLength(120);
    await scrollTo(9200);
    expect(cards()).toHaveLength(216);
    await scrollTo(9200);
    expect(cards()).toHaveLength(240);
    await scrollTo(9200);
    expect(app.bridge.argsOf('library_list_assets')[1]).toEqual({ limit: 120, offset: 240 });
    await scrollTo(9200);
    expect(cards()).toHaveLength(300);
    await scrollTo(9200);
    expect(app.bridge.countOf('library_list_assets')).toBe(2);
  }, 15000);

  it('renders 300 held assets as 96, 192, 288 and 300 cards before it asks for more', async () => {
    vi.useFakeTimers();
    const held = assets(300).map((item) => withAssetUrls(item, (path) => `asset://localhost${path}`));
    const onLoadMore = vi.fn(async () => undefined);
    render(<LibraryScreen {...screenProps({ assets: held, hasMoreAssets: true, onLoadMore })} />);
    sizeResults(resultsOf(), 800, 1000);
    const shown = [];
    for (let step = 0; step < 4; step += 1) {
      shown.push(cards().length);
      await scrollTo(200);
    }
    shown.push(cards().length);
    expect(shown).toEqual([96, 192, 288, 300, 300]);
    expect(onLoadMore).toHaveBeenCalledTimes(1);
  });

  it('never asks for anything with 96 or fewer assets and none more in the core', async () => {
    const app = await openLibrary(50);
    app.bridge.clearCalls();
    sizeResults(resultsOf(), 800, 800);
    await scrollTo(0);
    fireEvent.wheel(resultsOf(), { deltaY: 120 });
    await settle();
    expect(cards()).toHaveLength(50);
    expect(app.bridge.countOf('library_list_assets')).toBe(0);
  });

  it('renders the next batch on a wheel movement over results that do not fill the view', async () => {
    await openLibrary(120);
    sizeResults(resultsOf(), 800, 800);
    fireEvent.wheel(resultsOf(), { deltaY: 40 });
    await settle();
    expect(cards()).toHaveLength(120);
  });

  it('scrolls by itself: wheel, arrows, page keys, Home and End, within the content', async () => {
    await openLibrary(120);
    const results = resultsOf();
    sizeResults(results, 800, 10000);
    const press = (key: string) => fireEvent.keyDown(results, { key });
    fireEvent.wheel(results, { deltaY: 300 });
    expect(results.scrollTop).toBe(300);
    press('ArrowDown');
    expect(results.scrollTop).toBe(356);
    press('ArrowUp');
    press('ArrowUp');
    expect(results.scrollTop).toBe(244);
    press('PageDown');
    expect(results.scrollTop).toBe(924);
    press('PageUp');
    expect(results.scrollTop).toBe(244);
    press('End');
    expect(results.scrollTop).toBe(9200);
    fireEvent.wheel(results, { deltaY: 500 });
    expect(results.scrollTop).toBe(9200);
    press('Home');
    expect(results.scrollTop).toBe(0);
    fireEvent.wheel(results, { deltaY: -50 });
    expect(results.scrollTop).toBe(0);
  });

  it.each([
    ['a text search', async (app: OpenLibrary) => {
      await app.user.type(searchField(), 'oak');
      await settle(240);
    }],
    ['an image search', async (app: OpenLibrary) => {
      app.bridge.openAnswers.push('/refs/arch.png');
      await app.user.click(screen.getByRole('button', { name: '以图搜图' }));
      await settle();
    }],
  ])('shows the results of %s from the top, however far the last ones were scrolled', async (_, search) => {
    const app = await openLibrary(300, (bridge) => bridge.on('search_image', assets(150, 'similar')));
    sizeResults(resultsOf(), 800, 10000);
    await scrollTo(8000);
    expect(cards()).toHaveLength(96);
    await search(app);
    expect(resultsOf().scrollTop).toBe(0);
    expect(cards().length).toBeLessThanOrEqual(96);
  });

  it('takes focus when the pointer moves over the results', async () => {
    await openLibrary(10);
    fireEvent.pointerEnter(resultsOf());
    expect(resultsOf()).toHaveFocus();
  });
});

describe('the search field', () => {
  it('sends the typed text once, 240 ms after the last change, trimmed', async () => {
    const app = await openLibrary(10);
    app.bridge.clearCalls();
    await app.user.type(searchField(), '  chair ');
    await settle(239);
    expect(app.bridge.countOf('search_text')).toBe(0);
    await settle(1);
    expect(app.bridge.argsOf('search_text')).toEqual([
      expect.objectContaining({ query: 'chair', offset: 0 }),
    ]);
    await settle(1000);
    expect(app.bridge.countOf('search_text')).toBe(1);
    expect(searchField()).toHaveValue('  chair ');
  });

  it('sends one search for two letters when a third one is typed and deleted within the delay', async () => {
    const app = await openLibrary(10);
    app.bridge.clearCalls();
    await app.user.type(searchField(), 'oak{Backspace}');
    await settle(240);
    expect(app.bridge.argsOf('search_text').map((args) => args?.query)).toEqual(['oa']);
  });

  it('sends nothing while an input method composes, and the composed text after it ends', async () => {
    const app = await openLibrary(10);
    app.bridge.clearCalls();
    const field = searchField();
    fireEvent.compositionStart(field);
    fireEvent.change(field, { target: { value: 'mu' } });
    await settle(1000);
    expect(app.bridge.countOf('search_text')).toBe(0);
    fireEvent.compositionEnd(field, { target: { value: '木纹' } });
    await settle(240);
    expect(app.bridge.argsOf('search_text').map((args) => args?.query)).toEqual(['木纹']);
  });

  it('is disabled, and image search blocked, with no asset held and no query', async () => {
    const app = await openLibrary(0);
    expect(searchField()).toBeDisabled();
    expect(searchField()).toHaveAttribute('placeholder', '扫描完成后可搜索');
    expect(screen.getByRole('button', { name: '以图搜图' })).toBeDisabled();
    expect(screen.getByRole('heading', { name: '暂无可显示的素材' })).toBeInTheDocument();
    await app.user.click(screen.getByRole('button', { name: '添加文件夹' }));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('shows the reference image of an image search and clears it', async () => {
    const app = await openLibrary(10, (bridge) => {
      bridge.openAnswers.push('/refs/arch.png');
      bridge.on('search_image', assets(2, 'similar'));
    });
    await app.user.click(screen.getByRole('button', { name: '以图搜图' }));
    await settle();
    expect(app.bridge.argsOf('search_image')[0]).toMatchObject({ imagePath: '/refs/arch.png' });
    expect(screen.getByText('参考图：arch.png')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '以图搜图' })).toHaveAttribute('aria-pressed', 'true');
    expect(cards().map((card) => card.getAttribute('aria-label'))).toEqual(['similar-0.jpg', 'similar-1.jpg']);
    await app.user.click(screen.getByRole('button', { name: '清除图片搜索' }));
    await settle();
    expect(screen.queryByText('参考图：arch.png')).not.toBeInTheDocument();
    expect(cards()).toHaveLength(10);
  });

  it('searches with an image file dropped on the bar, and ignores other files', async () => {
    const app = await openLibrary(10, (bridge) => bridge.on('search_image', assets(1, 'similar')));
    const bar = searchField().parentElement!;
    const file = (name: string, path: string) => Object.assign(new File(['x'], name), { path });
    const dataTransfer = (files: File[]) => ({ types: ['Files'], files, dropEffect: 'none' });
    fireEvent.dragOver(bar, { dataTransfer: dataTransfer([]) });
    expect(screen.getByText('松开图片开始搜索')).toBeInTheDocument();
    fireEvent.drop(bar, { dataTransfer: dataTransfer([file('notes.txt', '/refs/notes.txt')]) });
    await settle();
    expect(screen.queryByText('松开图片开始搜索')).not.toBeInTheDocument();
    expect(app.bridge.countOf('search_image')).toBe(0);
    fireEvent.drop(bar, {
      dataTransfer: dataTransfer([file('notes.txt', '/refs/notes.txt'), file('arch.WEBP', '/refs/arch.WEBP')]),
    });
    await settle();
    expect(app.bridge.argsOf('search_image')).toEqual([expect.objectContaining({ imagePath: '/refs/arch.WEBP' })]);
  });
});

describe('asset cards', () => {
  it('show the name, tags and score, and fall back to a placeholder until the image URL changes', async () => {
    const first = withAssetUrls(asset('a', { tags: ['oak', 'warm'], matchScore: 0.8765 }), (p) => `asset://localhost${p}`);
    const { rerender } = render(<LibraryScreen {...screenProps({ assets: [first] })} />);
    const card = screen.getByRole('button', { name: 'a.jpg' });
    expect(card).toHaveAttribute('data-asset-id', 'a');
    expect(within(card).getByText('oak')).toBeInTheDocument();
    expect(within(card).getByText('SigLIP2')).toBeInTheDocument();
    expect(within(card).getByText('0.88')).toBeInTheDocument();
    const image = card.querySelector('img')!;
    expect(image).toHaveAttribute('loading', 'lazy');
    fireEvent.error(image);
    expect(card.querySelector('img')).toBeNull();

    rerender(<LibraryScreen {...screenProps({ assets: [{ ...first, matchScore: 0.5 }] })} />);
    expect(screen.getByRole('button', { name: 'a.jpg' }).querySelector('img')).toBeNull();
    rerender(<LibraryScreen {...screenProps({ assets: [{ ...first, thumbnailUrl: 'asset://localhost/t/a.jpg' }] })} />);
    expect(screen.getByRole('button', { name: 'a.jpg' }).querySelector('img')).toHaveAttribute(
      'src',
      'asset://localhost/t/a.jpg',
    );
  });

  it('keep their images under strict mode, and let go of one only when its card leaves', () => {
    // Strict mode attaches every ref, detaches it and attaches it again, as a development build does.
    const held = assets(2).map((item) => withAssetUrls(item, (p) => `asset://localhost${p}`));
    const strict = (fields: Partial<LibraryScreenProps>) => (
      <StrictMode>
        <LibraryScreen {...screenProps(fields)} />
      </StrictMode>
    );
    const { rerender } = render(strict({ assets: held }));
    const image = (name: string) => screen.getByRole('button', { name }).querySelector('img')!;
    expect(image('asset-0.jpg')).toHaveAttribute('src', 'asset://localhost/home/dana/pictures/asset-0.jpg?size=320');
    expect(image('asset-1.jpg')).toHaveAttribute('src', 'asset://localhost/home/dana/pictures/asset-1.jpg?size=320');

    rerender(strict({ assets: held, selectedAsset: held[1]! }));
    expect(image('asset-1.jpg')).toHaveAttribute('src', 'asset://localhost/home/dana/pictures/asset-1.jpg?size=320');
    const leaving = image('asset-1.jpg');
    rerender(strict({ assets: [{ ...held[0]!, thumbnailUrl: 'asset://localhost/t/asset-0.jpg' }] }));
    expect(image('asset-0.jpg')).toHaveAttribute('src', 'asset://localhost/t/asset-0.jpg');
    expect(leaving).not.toHaveAttribute('src');
  });

  it('show the thumbnail, else the image at card size, while the drawer shows the thumbnail, else the original', () => {
    const pending = withAssetUrls(asset('a'), (p) => `asset://localhost${p}`);
    const { rerender } = render(<LibraryScreen {...screenProps({ assets: [pending], selectedAsset: pending })} />);
    const cardImage = () => screen.getByRole('button', { name: 'a.jpg' }).querySelector('img');
    const drawerImage = () => screen.getByRole('complementary', { name: 'a.jpg' }).querySelector('img');
    expect(cardImage()).toHaveAttribute('src', 'asset://localhost/home/dana/pictures/a.jpg?size=320');
    expect(drawerImage()).toHaveAttribute('src', 'asset://localhost/home/dana/pictures/a.jpg');

    // The core answers an image it cannot render with the original itself, so a card's image
    // fails only for an image too large to decode: the card keeps its placeholder and never
    // asks for the original, which the web view would decode whole.
    fireEvent.error(cardImage()!);
    expect(cardImage()).toBeNull();
    const card = screen.getByRole('button', { name: 'a.jpg' });
    expect(card.querySelector('.asset-placeholder')).not.toBeNull();
    expect(card.innerHTML).not.toContain('asset://');

    const made = withAssetUrls(asset('a', { thumbnailPath: '/data/thumbnails/a.jpg' }), (p) => `asset://localhost${p}`);
    rerender(<LibraryScreen {...screenProps({ assets: [made], selectedAsset: made })} />);
    expect(cardImage()).toHaveAttribute('src', 'asset://localhost/data/thumbnails/a.jpg');
    expect(drawerImage()).toHaveAttribute('src', 'asset://localhost/data/thumbnails/a.jpg');
  });

  it('are selected by Enter and Space as well as by a click', async () => {
    const onSelectAsset = vi.fn(async () => undefined);
    const held = assets(2).map((item) => withAssetUrls(item, (p) => p));
    render(<LibraryScreen {...screenProps({ assets: held, onSelectAsset })} />);
    fireEvent.keyDown(screen.getByRole('button', { name: 'asset-0.jpg' }), { key: 'Enter' });
    fireEvent.keyDown(screen.getByRole('button', { name: 'asset-1.jpg' }), { key: ' ' });
    expect(onSelectAsset.mock.calls).toEqual([['asset-0'], ['asset-1']]);
  });
});

describe('the asset drawer', () => {
  const drawer = (name: string) => screen.queryByRole('complementary', { name });

  it('opens on a card, switches at once to another, and closes with Escape after 220 ms', async () => {
    const app = await openLibrary(5);
    await app.user.click(screen.getByRole('button', { name: 'asset-1.jpg' }));
    expect(drawer('asset-1.jpg')).toBeInTheDocument();
    expect(drawer('asset-1.jpg')).not.toHaveClass('is-open');
    await settle(40);
    expect(drawer('asset-1.jpg')).toHaveClass('is-open');
    expect(screen.getByRole('button', { name: 'asset-1.jpg', pressed: true })).toBeInTheDocument();
    expect(app.bridge.argsOf('history_record_asset_view')).toEqual([{ assetId: 'asset-1', source: 'library' }]);
    expect(within(drawer('asset-1.jpg')!).getByText('/home/dana/pictures/asset-1.jpg')).toBeInTheDocument();
    expect(within(drawer('asset-1.jpg')!).getByText('siglip2_base')).toBeInTheDocument();

    await app.user.click(screen.getByRole('button', { name: 'asset-3.jpg' }));
    expect(drawer('asset-3.jpg')).toHaveClass('is-open');
    expect(drawer('asset-1.jpg')).not.toBeInTheDocument();

    fireEvent.keyDown(document.body, { key: 'Escape' });
    await settle(219);
    expect(drawer('asset-3.jpg')).not.toHaveClass('is-open');
    expect(screen.getByRole('button', { name: 'asset-3.jpg', pressed: true })).toBeInTheDocument();
    await settle(1);
    expect(drawer('asset-3.jpg')).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { pressed: true })).not.toBeInTheDocument();
  });

  it('slides out when a new search clears the selection', async () => {
    const app = await openLibrary(5);
    await app.user.click(screen.getByRole('button', { name: 'asset-2.jpg' }));
    await settle(40);
    await app.user.type(searchField(), 'oak');
    await settle(240);
    expect(drawer('asset-2.jpg')).not.toHaveClass('is-open');
    await settle(220);
    expect(screen.queryByRole('complementary', { name: /\.jpg$/ })).not.toBeInTheDocument();
  });

  it('stays with its asset when a reload drops it from the list, and never comes back once closed', async () => {
    let listed = assets(10);
    const app = await openLibrary(10, (bridge) => bridge.on('library_list_assets', () => structuredClone(listed)));
    const reload = async (next: Asset[]) => {
      listed = next;
      act(() =>
        app.bridge.emit('indexing://progress', {
          type: 'scan_completed',
          sourceFolders: [folder('library-1')],
          indexingSummary: summary({ discovered: 20, indexed: 20 }),
        }),
      );
      await settle(500);
    };
    await app.user.click(screen.getByRole('button', { name: 'asset-5.jpg' }));
    await settle(40);
    // Newer images push the asset off the rows that the finished scan loads again.
    await reload(assets(10, 'newer'));
    expect(cards().map((card) => card.dataset.assetId)).not.toContain('asset-5');
    expect(drawer('asset-5.jpg')).toHaveClass('is-open');
    expect(within(drawer('asset-5.jpg')!).getByText('/home/dana/pictures/asset-5.jpg')).toBeInTheDocument();

    fireEvent.keyDown(document.body, { key: 'Escape' });
    await settle(220);
    expect(drawer('asset-5.jpg')).not.toBeInTheDocument();
    await reload(assets(10));
    expect(cards()).toHaveLength(10);
    expect(screen.queryByRole('complementary', { name: /\.jpg$/ })).not.toBeInTheDocument();
  });

  it('copies the path the core answers, confirms for 1400 ms, then offers to copy again', async () => {
    const app = await openLibrary(5, (bridge) => bridge.on('asset_copy_path', '/moved/asset-1.jpg'));
    await app.user.click(screen.getByRole('button', { name: 'asset-1.jpg' }));
    await app.user.click(within(drawer('asset-1.jpg')!).getByRole('button', { name: '复制路径' }));
    await settle();
    expect(app.bridge.argsOf('asset_copy_path')).toEqual([{ assetId: 'asset-1' }]);
    expect(app.bridge.clipboardWrites).toEqual(['/moved/asset-1.jpg']);
    expect(within(drawer('asset-1.jpg')!).getByRole('button', { name: '已复制' })).toBeInTheDocument();
    await settle(1399);
    expect(within(drawer('asset-1.jpg')!).getByRole('button', { name: '已复制' })).toBeInTheDocument();
    await settle(1);
    expect(within(drawer('asset-1.jpg')!).getByRole('button', { name: '复制路径' })).toBeInTheDocument();
  });

  it('shows an error line when the path cannot be copied', async () => {
    const app = await openLibrary(5, (bridge) => bridge.on('asset_copy_path', '/p/asset-1.jpg'));
    app.bridge.clipboard.writeText = () => Promise.reject(new Error('no clipboard'));
    await app.user.click(screen.getByRole('button', { name: 'asset-1.jpg' }));
    await app.user.click(screen.getByRole('button', { name: '复制路径' }));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('无法复制路径。');
  });

  it('reveals the file, reading "opening" meanwhile, and shows an error line when that fails', async () => {
    const answer = deferred<string>();
    const app = await openLibrary(5, (bridge) => bridge.on('asset_reveal_in_folder', () => answer.promise));
    await app.user.click(screen.getByRole('button', { name: 'asset-1.jpg' }));
    await app.user.click(screen.getByRole('button', { name: '在文件夹中显示' }));
    expect(screen.getByRole('button', { name: '正在打开...' })).toBeDisabled();
    expect(app.bridge.argsOf('asset_reveal_in_folder')).toEqual([{ assetId: 'asset-1' }]);
    await act(async () => answer.reject('Asset file not found'));
    await settle();
    expect(screen.getByRole('button', { name: '在文件夹中显示' })).toBeEnabled();
    expect(screen.getByRole('alert')).toHaveTextContent('无法打开这个文件，请确认文件仍然存在。');

    // Another asset starts with a clean error line.
    await app.user.click(screen.getByRole('button', { name: 'asset-2.jpg' }));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('shows a placeholder when its image cannot be loaded', async () => {
    const app = await openLibrary(5);
    await app.user.click(screen.getByRole('button', { name: 'asset-1.jpg' }));
    const panel = drawer('asset-1.jpg')!;
    expect(panel.querySelector('img')).not.toHaveAttribute('loading');
    fireEvent.error(panel.querySelector('img')!);
    expect(panel.querySelector('img')).toBeNull();
  });
});

describe('the grid reflow', () => {
  interface Box {
    left: number;
    top: number;
    width: number;
    height: number;
  }

  /**
   * A grid of cards in rows of `columns`, in a results area 1000 px wide (610 px beside the
   * drawer) and 300 px high.
   */
  function layOut(columns: (withDrawer: boolean) => number) {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const withDrawer = document.querySelector('.library-screen')?.classList.contains('has-drawer') ?? false;
      const width = withDrawer ? 610 : 1000;
      let box: Box = { left: 0, top: 0, width, height: 300 };
      const id = this.dataset.assetId;
      if (id !== undefined) {
        const count = columns(withDrawer);
        const index = Number(id.split('-').at(-1));
        const cardWidth = (width - 12 * (count - 1)) / count;
        box = {
          left: (index % count) * (cardWidth + 12),
          top: Math.floor(index / count) * 280,
          width: cardWidth,
          height: 250,
        };
      }
      return { ...box, x: box.left, y: box.top, right: box.left + box.width, bottom: box.top + box.height, toJSON: () => box } as DOMRect;
    });
    const animate = vi.fn(() => ({ cancel: vi.fn() }) as unknown as Animation);
    HTMLElement.prototype.animate = animate;
    return animate;
  }

  function reducedMotion(reduce: boolean) {
    window.matchMedia = ((query: string) => ({
      matches: reduce && query.includes('reduce'),
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
    })) as unknown as typeof window.matchMedia;
  }

  function Host({ held }: { held: AssetView[] }) {
    const [selected, setSelected] = useState<string | null>(null);
    return (
      <LibraryScreen
        {...screenProps({
          assets: held,
          selectedAsset: held.find((item) => item.id === selected) ?? null,
          onSelectAsset: async (id) => setSelected(id),
          onCloseInspector: () => setSelected(null),
        })}
      />
    );
  }

  const held = () => assets(8).map((item) => withAssetUrls(item, (p) => p));

  afterEach(() => {
    delete (HTMLElement.prototype as Partial<HTMLElement>).animate;
    delete (window as Partial<Window>).matchMedia;
  });

  it('animates the visible cards when the drawer keeps the column count, both ways', async () => {
    vi.useFakeTimers();
    reducedMotion(false);
    const animate = layOut(() => 4);
    render(<Host held={held()} />);
    fireEvent.click(screen.getByRole('button', { name: 'asset-0.jpg' }));
    // The two rows visible in the 300 px high results.
    expect(animate).toHaveBeenCalledTimes(8);
    expect(animate.mock.calls[1]).toEqual([
      [
        { transformOrigin: 'top left', transform: expect.stringMatching(/^translate\(.+px, 0px\) scale\(.+, 1\)$/) },
        { transformOrigin: 'top left', transform: 'none' },
      ],
      { duration: 220, easing: 'cubic-bezier(.2, 0, .2, 1)' },
    ]);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(220);
    });
    expect(animate).toHaveBeenCalledTimes(16);
  });

  it('lets the cards jump when a column is lost', () => {
    vi.useFakeTimers();
    reducedMotion(false);
    const animate = layOut((withDrawer) => (withDrawer ? 3 : 4));
    render(<Host held={held()} />);
    fireEvent.click(screen.getByRole('button', { name: 'asset-0.jpg' }));
    expect(animate).not.toHaveBeenCalled();
  });

  it('animates nothing when reduced motion is asked for', () => {
    vi.useFakeTimers();
    reducedMotion(true);
    const animate = layOut(() => 4);
    render(<Host held={held()} />);
    fireEvent.click(screen.getByRole('button', { name: 'asset-0.jpg' }));
    expect(animate).not.toHaveBeenCalled();
  });
});

function screenProps(fields: Partial<LibraryScreenProps>): LibraryScreenProps {
  return {
    assets: [],
    hasMoreAssets: false,
    imageDropActive: false,
    imageSearchActive: false,
    imageSearchFileName: null,
    loadingMore: false,
    searching: false,
    searchFailure: null,
    pageFailure: null,
    query: '',
    submittedQuery: '',
    queryRound: 0,
    selectedAsset: null,
    onAddFolders: vi.fn(),
    onClearImageSearch: vi.fn(),
    onCloseInspector: vi.fn(),
    onImageDrop: vi.fn(async () => undefined),
    onImageSearch: vi.fn(async () => undefined),
    onLoadMore: vi.fn(async () => undefined),
    onRetryPage: vi.fn(async () => undefined),
    onTextSearch: vi.fn(),
    onSelectAsset: vi.fn(async () => undefined),
    ...fields,
  };
}
