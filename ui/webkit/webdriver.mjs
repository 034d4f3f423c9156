// A small WebDriver client over fetch, and the WebKitWebDriver process it talks to. Only what
// the page checks use: sessions, navigation, window size, scripts, elements, clicks and keys.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const KEYS = { tab: '\uE004', shift: '\uE008', escape: '\uE00C' };

/** A port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Starts WebKitWebDriver and waits until it answers; `stop` ends that process only. */
export async function startDriver() {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const base = `http://127.0.0.1:${port}`;
  for (let attempt = 0; attempt < 100; attempt += 1) {
    if (child.exitCode !== null) {
      throw new Error(`WebKitWebDriver ended: ${stderr}`);
    }
    try {
      const answer = await fetch(`${base}/status`);
      if (answer.ok) {
        return { base, pid: child.pid, stop: () => child.kill('SIGTERM') };
      }
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  child.kill('SIGTERM');
  throw new Error('WebKitWebDriver did not start');
}

export class Session {
  static async create(base, browser) {
    const value = await request(base, 'POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: browser, args: ['--automation'] } },
      },
    });
    return new Session(base, value.sessionId);
  }

  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  call(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  close() {
    return this.call('DELETE', '');
  }

  open(url) {
    return this.call('POST', '/url', { url });
  }

  run(script, ...args) {
    return this.call('POST', '/execute/sync', { script, args });
  }

  /** Sizes the window so that the page's viewport is exactly `width` by `height`. */
  async viewport(width, height) {
    const SIZES = 'return [[innerWidth, innerHeight], [outerWidth, outerHeight]]';
    let rect = { width, height };
    for (let attempt = 0; attempt < 3; attempt += 1) {
      await this.call('POST', '/window/rect', rect);
      // The window takes its new size a moment later, later still on a busy machine: the sizes
      // are read once the page reports the same sizes twice in a row, 100 ms apart, at most 5 s.
      let sizes = await this.run(SIZES);
      for (const end = Date.now() + 5000; Date.now() < end; ) {
        await sleep(100);
        const again = await this.run(SIZES);
        const settled = JSON.stringify(again) === JSON.stringify(sizes);
        sizes = again;
        if (settled && again[1][0] === rect.width && again[1][1] === rect.height) {
          break;
        }
      }
      const [inner, outer] = sizes;
      if (inner[0] === width && inner[1] === height) {
        return;
      }
      rect = { width: outer[0] + width - inner[0], height: outer[1] + height - inner[1] };
    }
    throw new Error(`the viewport cannot be made ${width}x${height}`);
  }

  /** Waits until `script` answers something truthy, and answers it. */
  async until(script, description, timeoutMs = 15_000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.run(script);
      if (value) {
        return value;
      }
      if (Date.now() > end) {
        throw new Error(`timed out waiting for ${description}`);
      }
      await sleep(25);
    }
  }

  /** The element a script answers (the script returns a DOM element). */
  async element(script, description) {
    const value = await this.until(script, description);
    return value[ELEMENT];
  }

  click(element) {
    return this.call('POST', `/element/${element}/click`, {});
  }

  type(element, text) {
    return this.call('POST', `/element/${element}/value`, { text });
  }

  /** Keys pressed on whatever has the focus, as the user would. */
  async press(text) {
    const active = await this.call('GET', '/element/active');
    return this.type(active[ELEMENT], text);
  }
}

async function request(base, method, path, body) {
  const answer = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await answer.json();
  if (!answer.ok) {
    throw new Error(`${method} ${path}: ${json.value?.message ?? JSON.stringify(json)}`);
  }
  return json.value;
}
