// Serves the built page the way the shell does below "/app", with the stand-in bridge put in
// front of the page's own script.

import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';
import { deflateSync } from 'node:zlib';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};
const BRIDGE_PATH = '/__stand-in-bridge.js';
const FILE_PREFIX = '/__file/';
const THUMBNAIL = /^\/thumbnails\/[\w-]+-(\d+)\.png$/;
const THUMBNAIL_WIDTH = 320;
const THUMBNAIL_HEIGHT = 256;

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) {
      crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
    }
  }
  return ~crc >>> 0;
}

function pngChunk(kind, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(kind, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

/** A thumbnail-sized PNG whose colours follow `seed`, as large decoded as a real thumbnail. */
function drawThumbnail(seed) {
  const row = 1 + THUMBNAIL_WIDTH * 3;
  const pixels = Buffer.alloc(row * THUMBNAIL_HEIGHT);
  for (let y = 0; y < THUMBNAIL_HEIGHT; y += 1) {
    for (let x = 0; x < THUMBNAIL_WIDTH; x += 1) {
      const at = y * row + 1 + x * 3;
      pixels[at] = (seed * 37 + x) & 255;
      pixels[at + 1] = (seed * 91 + y) & 255;
      pixels[at + 2] = (x ^ y ^ seed) & 255;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(THUMBNAIL_WIDTH, 0);
  header.writeUInt32BE(THUMBNAIL_HEIGHT, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(pixels, { level: 1 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// A few drawings serve every thumbnail: each address is still its own image to the engine.
const drawings = Array.from({ length: 16 }, (_, seed) => drawThumbnail(seed));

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
    if (path.startsWith(FILE_PREFIX)) {
      const thumbnail = THUMBNAIL.exec(decodeURIComponent(path.slice(FILE_PREFIX.length)));
      if (thumbnail) {
        // Cacheable, like the shell's files: the engine may keep what it has loaded.
        response.writeHead(200, { 'content-type': TYPES['.png'], 'cache-control': 'max-age=3600' });
        response.end(drawings[Number(thumbnail[1]) % drawings.length]);
      } else {
        send(404, 'text/plain', 'not found');
      }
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
