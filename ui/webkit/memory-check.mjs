// How much the web process holds after the library has been scrolled through many cards: what
// the grid keeps of cards the user has passed must not grow with them. The process is found in
// /proc below the driver that started the browser; only read, never changed.

import { readFileSync, readdirSync } from 'node:fs';

const WEB_PROCESS = 'WebKitWebProces'; // the kernel keeps 15 characters of the name

function processTable() {
  const table = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      const field = (name) => new RegExp(`^${name}:\\s*(.*)$`, 'm').exec(status)?.[1] ?? '';
      table.set(Number(entry), {
        name: field('Name'),
        parent: Number(field('PPid')),
        rssKiB: Number.parseInt(field('VmRSS') || '0', 10),
      });
    } catch {
      // The process ended meanwhile.
    }
  }
  return table;
}

/** The resident memory, in MiB, of the web processes below `rootPid`. */
export function webProcessMiB(rootPid) {
  const table = processTable();
  const below = (pid) => {
    for (let at = table.get(pid)?.parent; at !== undefined && at > 0; at = table.get(at)?.parent) {
      if (at === rootPid) {
        return true;
      }
    }
    return false;
  };
  let kib = 0;
  let count = 0;
  for (const [pid, entry] of table) {
    if (entry.name === WEB_PROCESS && below(pid)) {
      kib += entry.rssKiB;
      count += 1;
    }
  }
  if (count === 0) {
    throw new Error(`no web process found below process ${rootPid}`);
  }
  return kib / 1024;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The cards in the visible part of the results once their thumbnails have loaded: answers how
// many cards the user has scrolled through (the last visible one's place in the listing), or
// false while a visible thumbnail is still loading.
const SCROLLED_THROUGH = `
  const results = document.querySelector('.library-results');
  const box = results.getBoundingClientRect();
  const visible = [...results.querySelectorAll('[data-asset-id]')].filter((card) => {
    const rect = card.getBoundingClientRect();
    return rect.bottom > box.top && rect.top < box.bottom;
  });
  if (visible.length === 0 || visible.some((card) => {
    const image = card.querySelector('img');
    return image !== null && !(image.complete && image.naturalWidth > 0);
  })) {
    return false;
  }
  return Math.max(...visible.map((card) => Number(card.dataset.assetId.split('-').pop()))) + 1;`;

/** Scrolls down a screen at a time, as a reader would, until `target` cards have been passed. */
export async function scrollThrough(session, target) {
  let reached = 0;
  while (reached < target) {
    // A wheel movement, as the user's: the screen scrolls by it and asks for more near the end.
    await session.run(`
      const results = document.querySelector('.library-results');
      results.dispatchEvent(new WheelEvent('wheel', { deltaY: results.clientHeight * 0.85, cancelable: true }));`);
    reached = Math.max(reached, await session.until(SCROLLED_THROUGH, 'the visible thumbnails', 30_000));
    if (process.env.MEMORY_CHECK_TRACE) {
      console.log(`        ${new Date().toISOString()} ${reached} cards`);
    }
  }
  // Let the engine finish decoding and collecting before its memory is read.
  await sleep(1000);
  return reached;
}

/**
 * Frame intervals, in ms, while the results scroll up 30 px a frame for 90 frames, or for as many
 * as come in 10 s: on a busy machine frames come slowly, and the script must end within the
 * driver's script timeout.
 */
export async function frameTimes(session) {
  const intervals = await session.run(`
    const results = document.querySelector('.library-results');
    return new Promise((done) => {
      const intervals = [];
      const end = performance.now() + 10000;
      let last = null;
      const step = (time) => {
        if (last !== null) intervals.push(time - last);
        last = time;
        results.scrollTop -= 30;
        if (intervals.length < 2 || (intervals.length < 90 && time < end)) requestAnimationFrame(step); else done(intervals);
      };
      requestAnimationFrame(step);
    });`);
  const sorted = [...intervals].sort((a, b) => a - b);
  const at = (fraction) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * fraction))];
  return { median: at(0.5), p95: at(0.95), max: sorted.at(-1) };
}
