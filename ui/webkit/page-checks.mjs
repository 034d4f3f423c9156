// The built page judged in WebKitGTK, the engine of the shell, with a stand-in bridge: what
// jsdom cannot show (layout height, scroll position, focus, loading below "/app").
//
//   node webkit/page-checks.mjs [--dist DIR] [--only TEXT]   (needs a display: run it under
//   xvfb-run; --only runs the checks whose names contain TEXT)

import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { frameTimes, scrollThrough, webProcessMiB } from './memory-check.mjs';
import { startPageServer } from './page-server.mjs';
import { KEYS, Session, startDriver } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const SIZES = [
  [1440, 900],
  [1040, 720],
];
const LANGUAGES = ['zh-CN', 'en-US'];

function distDir() {
  const flag = process.argv.indexOf('--dist');
  return resolve(flag >= 0 ? process.argv[flag + 1] : join(here, '..', 'dist'));
}

function onlyFilter() {
  const flag = process.argv.indexOf('--only');
  return flag >= 0 ? process.argv[flag + 1] : '';
}

function expect(condition, message) {
  if (!condition) {
    throw new Error(message);
  }
}

/** A fresh page in `language`, its sidebar shown. */
async function openPage(session, origin, language, path = '/app') {
  await session.open(`${origin}/app`);
  await session.run('localStorage.clear(); localStorage.setItem("holvenirai.locale", arguments[0])', language);
  await session.open(`${origin}${path}`);
  await session.until('return document.querySelector("nav button") !== null', 'the page to render');
}

async function openLibrary(session) {
  const libraryButton = await session.element('return document.querySelectorAll("nav button")[1]', 'the library button');
  await session.click(libraryButton);
  // The grid renders the rows in view and a few more, never beyond the first 96 cards at first.
  await session.until(
    'const count = document.querySelectorAll("[data-asset-id]").length; return count > 0 && count <= 96',
    'the first cards',
  );
}

/**
 * Brings the card of `assetId` into the rendered rows, half a screen at a time, down or up: the
 * cards' ids end with their place in the listing, which tells on which side of the rendered rows
 * it lies. Each step waits for the rows the new position renders.
 */
async function scrollTo(session, assetId) {
  const found = await session.run(`
    const results = document.querySelector('.library-results');
    const id = arguments[0];
    const place = (name) => Number(name.split('-').pop());
    const target = place(id);
    const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const rendered = () => [...results.querySelectorAll('[data-asset-id]')].map((card) => place(card.dataset.assetId));
    // Frames in a row in which the position could not move: an end of the results, where the
    // rows may still be rendering.
    for (let stuck = 0; stuck < 60;) {
      if (results.querySelector('[data-asset-id="' + id + '"]')) return true;
      const places = rendered();
      const up = places.length > 0 && target < Math.min(...places);
      const before = results.scrollTop;
      results.scrollTop = before + (up ? -1 : 1) * results.clientHeight / 2;
      await frame();
      stuck = results.scrollTop === before ? stuck + 1 : 0;
    }
    return false;`, assetId);
  expect(found, `no card ${assetId} in the results`);
}

/** How far the page and the library screen reach beyond the viewport, in px (0 when they fit). */
function overflow(session) {
  return session.run(`
    const screen = document.querySelector('.library-screen').getBoundingClientRect();
    return {
      page: document.scrollingElement.scrollHeight - innerHeight,
      screen: Math.ceil(screen.bottom - innerHeight),
      results: document.querySelector('.library-results').clientHeight,
    };`);
}

async function checkLibraryFits(session, origin, language) {
  await openPage(session, origin, language);
  await openLibrary(session);
  const plain = await overflow(session);
  expect(plain.page <= 0 && plain.screen <= 0, `the library reaches ${JSON.stringify(plain)} px below the window`);
  // Fitting must not come from shrinking: the results take most of the window.
  const height = await session.run('return innerHeight');
  expect(plain.results > height * 0.6, `the results are only ${plain.results} px high`);
  const card = await session.element('return document.querySelector("[data-asset-id]")', 'a card');
  await session.click(card);
  await session.until('return document.querySelector(".asset-drawer.is-open") !== null', 'the open drawer');
  const withDrawer = await overflow(session);
  expect(
    withDrawer.page <= 0 && withDrawer.screen <= 0,
    `with the drawer open the library reaches ${JSON.stringify(withDrawer)} px below the window`,
  );
}

const RESULTS_TOP = 'return document.querySelector(".library-results").scrollTop';

/**
 * Scrolls the results far down, past the first page of the core (120 rows), until a card at place
 * `place` or later is rendered. The results are held at their end frame after frame: each time
 * the screen may render its next batch of cards or ask the core for its next page, whichever is
 * due, however late the answers and renders come.
 */
async function scrollFar(session, place = 140) {
  const reached = await session.run(`
    const results = document.querySelector('.library-results');
    const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const last = () => Math.max(-1, ...[...results.querySelectorAll('[data-asset-id]')]
      .map((card) => Number(card.dataset.assetId.split('-').pop())));
    const end = Date.now() + 20000;
    while (last() < arguments[0] && Date.now() < end) {
      results.scrollTop = results.scrollHeight;
      results.dispatchEvent(new Event('scroll'));
      await frame();
    }
    return last();`, place);
  expect(reached >= place, `the results end at card ${reached}, before card ${place}`);
  const top = await session.run(RESULTS_TOP);
  expect(top > 2000, `the results did not scroll far (${top} px)`);
}

async function checkNewSearchStartsAtTop(session, origin) {
  await openPage(session, origin, 'zh-CN');
  await openLibrary(session);
  await scrollFar(session);
  const field = await session.element('return document.querySelector(".library-search-input")', 'the search field');
  await session.type(field, 'oak');
  await session.until(
    'return document.querySelector("[data-asset-id]")?.dataset.assetId === "oak-0"',
    'the results for "oak"',
  );
  await session.until('return !document.querySelector(".library-search-bar.is-loading")', 'the search to end');
  let top = await session.run(RESULTS_TOP);
  expect(top === 0, `the results for "oak" are shown from ${top} px down`);

  await scrollFar(session);
  await session.run('standIn.dragDrop({ type: "drop", paths: ["/refs/arch.png"] })');
  await session.until(
    'return document.querySelector("[data-asset-id]")?.dataset.assetId === "similar-0"',
    'the results of the image search',
  );
  top = await session.run(RESULTS_TOP);
  expect(top === 0, `the results of the image search are shown from ${top} px down`);
}

const DRAWER = 'return document.querySelector(".asset-drawer")?.className ?? null';

/** The scroll position of the results and the ids of the cards in view, once nothing moves. */
async function placeInResults(session) {
  // The drawer slides and the cards reflow after a selection: the place is the one they settle at.
  await session.until('return document.getAnimations().length === 0', 'the results to settle');
  return session.run(`
    const results = document.querySelector('.library-results');
    const view = results.getBoundingClientRect();
    const inView = [...results.querySelectorAll('[data-asset-id]')]
      .filter((card) => {
        const box = card.getBoundingClientRect();
        return box.bottom > view.top && box.top < view.bottom;
      })
      .map((card) => card.dataset.assetId);
    return { top: results.scrollTop, inView };`);
}

function expectSamePlace(before, after, when) {
  expect(
    after.top === before.top && after.inView.join() === before.inView.join(),
    `${when} the results moved from ${before.top} px (${before.inView[0]} to ${before.inView.at(-1)}) ` +
      `to ${after.top} px (${after.inView[0]} to ${after.inView.at(-1)})`,
  );
}

/**
 * Ends a scan in the stand-in (see `scanCompleted` there) and waits until the page has read its
 * list again as deep as it had paged, every answer it asked for has come, and a frame has been
 * drawn with them.
 */
async function finishScan(session, change = {}) {
  const mark = await session.run('return standIn.calls.length');
  // The end of the rows the listing has answered: the reload reads again down to it.
  const END_OF_ROWS = `(call) => call.command === 'library_list_assets' && call.answered
    ? (call.args.offset ?? 0) + call.rows : 0`;
  const deepest = await session.run(`return Math.max(0, ...standIn.calls.map(${END_OF_ROWS}));`);
  await session.run('standIn.scanCompleted(arguments[0])', change);
  await session.until(
    `return standIn.calls.slice(${mark}).some((call) => (${END_OF_ROWS})(call) >= ${deepest}) &&
      standIn.calls.every((call) => call.answered);`,
    `the list read again down to row ${deepest}`,
  );
  await session.run('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))');
}

async function checkSelectionSurvivesReloads(session, origin) {
  await openPage(session, origin, 'zh-CN');
  await openLibrary(session);
  await scrollFar(session);
  await scrollTo(session, 'image-150');
  // Clicked from the page itself: a pointer click far down the grid can land while cards are
  // still being added below it.
  await session.run('document.querySelector("[data-asset-id=\'image-150\']").click()');
  await session.until('return document.querySelector(".asset-drawer.is-open") !== null', 'the open drawer');
  // A scan renames the selected image: the drawer and its card show the new name where they were.
  // The drawer took a column from the grid; its card is brought back among the rendered rows.
  await placeInResults(session);
  await scrollTo(session, 'image-150');
  const before = await placeInResults(session);
  await finishScan(session, { renamed: ['image-150'] });
  let drawer = await session.run(DRAWER);
  expect(drawer === 'asset-drawer is-open', `after the reload the drawer is ${drawer}`);
  const names = await session.run(`return [
    document.querySelector('.asset-drawer h2')?.textContent,
    document.querySelector('[data-asset-id="image-150"]')?.getAttribute('aria-label'),
  ]`);
  expect(
    names.every((name) => name === 'renamed-image-150.jpg'),
    `after the reload the drawer and the card read ${JSON.stringify(names)}`,
  );
  expectSamePlace(before, await placeInResults(session), 'after the reload');

  await session.click(await session.element('return document.querySelector(".asset-drawer-head button")', 'close'));
  await session.until('return document.querySelector(".asset-drawer") === null', 'the drawer to close');
  await finishScan(session);
  await scrollTo(session, 'image-150');
  drawer = await session.run(DRAWER);
  expect(drawer === null, `a closed drawer came back (${drawer}) with its asset listed again`);
}

/**
 * Deep in a large library (1,500 cards down), a scan that changed nothing and one that found an
 * image leave the results where they were: same scroll position, same cards in view.
 */
async function checkDeepPlaceSurvivesReloads(session, origin) {
  await openPage(session, origin, 'zh-CN', '/app?images=3000');
  await openLibrary(session);
  // In steps, each within its own time: on a busy machine the frames come slowly.
  for (const place of [500, 1000, 1500]) {
    await scrollFar(session, place);
  }
  const before = await placeInResults(session);
  expect(before.top > 50000, `the results did not scroll deep (${before.top} px)`);
  await finishScan(session);
  expectSamePlace(before, await placeInResults(session), 'after a scan that changed nothing');
  await finishScan(session, { found: 1 });
  expectSamePlace(before, await placeInResults(session), 'after a scan that found an image');
}

const FOCUS_IN_DIALOG = 'return document.querySelector("[role=dialog]").contains(document.activeElement)';

async function checkOnboardingKeepsFocus(session, origin, language) {
  await openPage(session, origin, language);
  await openLibrary(session);
  const opener = await session.element('return document.querySelector(".top-bar button")', 'the add-folder button');
  await session.click(opener);
  await session.until('return document.querySelector("[role=dialog]") !== null', 'the onboarding dialog');
  expect(await session.run(FOCUS_IN_DIALOG), 'the dialog opened without the focus');
  const reached = new Set();
  for (let press = 0; press < 8; press += 1) {
    await session.press(KEYS.tab);
    expect(await session.run(FOCUS_IN_DIALOG), `Tab ${press + 1} left the dialog`);
    reached.add(await session.run('return document.activeElement.outerHTML'));
  }
  expect(reached.size === 3, `Tab reached ${reached.size} controls of the dialog, not its 3`);
  for (let press = 0; press < 4; press += 1) {
    await session.press(KEYS.shift + KEYS.tab);
    expect(await session.run(FOCUS_IN_DIALOG), `Shift+Tab ${press + 1} left the dialog`);
  }
  const close = await session.element('return document.querySelector("[role=dialog] .modal-head button")', 'the close button');
  await session.click(close);
  await session.until('return document.querySelector("[role=dialog]") === null', 'the dialog to close');
  expect(
    await session.run('return document.activeElement === document.querySelector(".top-bar button")'),
    'the focus did not return to the button that opened the dialog',
  );
}

async function checkLoadsBelowApp(session, origin) {
  for (const [path, expected] of [
    ['/', '/app'],
    ['/index.html?x=1', '/app?x=1'],
    ['/app', '/app'],
    ['/app/', '/app/'],
  ]) {
    await openPage(session, origin, 'zh-CN', path);
    const where = await session.run('return location.pathname + location.search');
    expect(where === expected, `${path} ends at ${where}, not ${expected}`);
  }
}

/**
 * Scrolls a library of 3,600 images through 300 and then 3,000 cards with their thumbnails, in a
 * browser of its own: what the web process gained over the open library may be at most twice as
 * much after 3,000 cards as after 300.
 */
async function checkMemoryStaysFlat(session, origin, driverPid) {
  await session.viewport(...SIZES[0]);
  await openPage(session, origin, 'en-US', '/app?images=3600');
  await openLibrary(session);
  await scrollThrough(session, 24);
  const opened = webProcessMiB(driverPid);
  await scrollThrough(session, 300);
  const after300 = webProcessMiB(driverPid);
  console.log(`        web process: ${opened.toFixed(0)} MiB with the library open, ${after300.toFixed(0)} MiB after 300 cards`);
  await scrollThrough(session, 3000);
  const after3000 = webProcessMiB(driverPid);
  const frames = await frameTimes(session);
  const rendered = await session.run('return document.querySelectorAll("[data-asset-id]").length');
  console.log(
    `        web process: ${after3000.toFixed(0)} MiB after 3,000 cards (${rendered} cards in the page); frame ` +
      `interval while scrolling: median ${frames.median.toFixed(1)} ms, 95th percentile ` +
      `${frames.p95.toFixed(1)} ms, longest ${frames.max.toFixed(1)} ms`,
  );
  // What scrolling added to the process with the library open.
  const cost300 = after300 - opened;
  const cost3000 = after3000 - opened;
  expect(cost3000 <= 2 * cost300, `3,000 cards cost ${cost3000.toFixed(0)} MiB, 300 cost ${cost300.toFixed(0)} MiB`);
}

async function main() {
  const dist = distDir();
  expect(existsSync(join(dist, 'index.html')), `no built page in ${dist}: run "npm run build" first`);
  const server = await startPageServer(dist, join(here, 'stand-in-bridge.js'));
  const driver = await startDriver();
  const failures = [];
  let session;
  try {
    session = await Session.create(driver.base, BROWSER);
    const only = onlyFilter();
    const check = async (name, run) => {
      if (!name.includes(only)) {
        return;
      }
      try {
        await run();
        console.log(`ok      ${name}`);
      } catch (error) {
        failures.push(name);
        console.log(`FAILED  ${name}: ${error.message}`);
      }
    };
    await check('the built page loads below /app', () => checkLoadsBelowApp(session, server.origin));
    await session.viewport(...SIZES[0]);
    await check('the inspector keeps its asset through reloads and stays closed once closed', () =>
      checkSelectionSurvivesReloads(session, server.origin),
    );
    await check('a reload keeps the place deep in the results', () =>
      checkDeepPlaceSurvivesReloads(session, server.origin),
    );
    for (const [width, height] of SIZES) {
      await session.viewport(width, height);
      for (const language of LANGUAGES) {
        await check(`${width}x${height} ${language}: the library fits the window`, () =>
          checkLibraryFits(session, server.origin, language),
        );
        await check(`${width}x${height} ${language}: the onboarding dialog keeps the focus`, () =>
          checkOnboardingKeepsFocus(session, server.origin, language),
        );
      }
      await check(`${width}x${height}: a new search shows its results from the top`, () =>
        checkNewSearchStartsAtTop(session, server.origin),
      );
    }
    // A browser of its own, so that its web process holds only what this check did.
    await session.close();
    session = await Session.create(driver.base, BROWSER);
    await check('the web process stays light while thousands of cards are scrolled through', () =>
      checkMemoryStaysFlat(session, server.origin, driver.pid),
    );
  } finally {
    await session?.close().catch(() => undefined);
    driver.stop();
    await server.stop();
  }
  if (failures.length > 0) {
    console.log(`${failures.length} WebKit check(s) failed`);
    process.exit(1);
  }
  console.log('every WebKit check passed');
}

await main();
