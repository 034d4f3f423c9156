// Serves the built page the way the shell does below "/app", with the stand-in bridge put in
// front of the page's own script.

import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};
const BRIDGE_PATH = '/__stand-in-bridge.js';

function isPageRoute(path) {
  return path === '/' || path === '/index.html' || path === '/app' || path.startsWith('/app/');
}

async function readInside(root, path) {
  const file = normalize(join(root, decodeURIComponent(path)));
  if (!file.startsWith(root + sep)) {
    return null;
  }
  try {
    return { body: await readFile(file), type: TYPES[extname(file)] ?? 'application/octet-stream' };
  } catch {
    return null;
  }
}

/** Starts the server on a free port; answers its origin and a function that stops it. */
export async function startPageServer(distDir, bridgeFile) {
  const root = normalize(distDir);
  const bridge = await readFile(bridgeFile);
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://page').pathname;
    const send = (status, type, body) => {
      response.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
      response.end(body);
    };
    if (path === BRIDGE_PATH) {
      send(200, TYPES['.js'], bridge);
      return;
    }
    // A file of the build, addressed from the root or from below "/app".
    const file =
      (path !== '/' && (await readInside(root, path))) ||
      (path.startsWith('/app/') && (await readInside(root, path.slice('/app'.length))));
    if (file && !path.endsWith('/index.html')) {
      send(200, file.type, file.body);
      return;
    }
    if (isPageRoute(path)) {
      const html = await readFile(join(root, 'index.html'), 'utf8');
      // A classic script runs before the page's module script, as the shell's injected one does.
      const withBridge = html.replace('<script', `<script src="${BRIDGE_PATH}"></script><script`);
      send(200, TYPES['.html'], withBridge);
      return;
    }
    send(404, 'text/plain', 'not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}
