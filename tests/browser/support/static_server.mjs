// A static file server for the storefront example: serves one directory on the loopback host.
// Also runnable by hand: node tests/browser/support/static_server.mjs examples/storefront 8000
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { pathToFileURL } from 'node:url';

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
};

function reply(response, status, type, body) {
  response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  response.end(body);
}

// Maps a request path to a file inside root; null when it would leave root.
function fileFor(root, urlPath) {
  let path;
  try {
    path = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (path.endsWith('/')) path += 'index.html';
  const file = normalize(join(root, path));
  return file === root || file.startsWith(root + sep) ? file : null;
}

// Resolves to { port, url, close } once the server listens; port 0 takes a free one.
export function serveDirectory(directory, { port = 0, host = '127.0.0.1' } = {}) {
  const root = resolve(directory);
  const server = createServer(async (request, response) => {
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      reply(response, 405, 'text/plain', 'method not allowed\n');
      return;
    }
    const file = fileFor(root, new URL(request.url, 'http://page').pathname);
    if (!file) {
      reply(response, 404, 'text/plain', 'not found\n');
      return;
    }
    try {
      const body = await readFile(file);
      reply(response, 200, contentTypes[extname(file)] ?? 'application/octet-stream', body);
    } catch {
      reply(response, 404, 'text/plain', 'not found\n');
    }
  });
  return new Promise((resolveListening, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const { port: bound } = server.address();
      resolveListening({
        port: bound,
        url: `http://${host}:${bound}/`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [directory = '.', port = '8000'] = process.argv.slice(2);
  const { url } = await serveDirectory(directory, { port: Number(port) });
  console.log(`serving ${resolve(directory)} on ${url} (Ctrl-C stops)`);
}
