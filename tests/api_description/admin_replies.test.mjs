// docs/admin.yaml held to the server: requests sent to the admin port of the real vemra-api
// (VEMRA_ADMIN_LISTEN on 127.0.0.1), each reply checked against the document, while the process
// serves, while another process holds its SQLite file locked, once its users table is gone, and
// while it stops on SIGTERM. Every reply the document gives is reached, each 503 reason included.
import assert from 'node:assert/strict';
import { Agent, get } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { adminDescriptionFile, loadDescription } from './support/description.mjs';
import { portAccepts } from '../browser/support/programs.mjs';
import {
  holdDatabaseLocked,
  prepareDatabase,
  scratchDirectory,
  startApiWithAdminPort,
} from './support/programs.mjs';
import { exchange, Reply } from './support/raw_http.mjs';
import { rowRunner } from './support/rows.mjs';

const description = await loadDescription(adminDescriptionFile);
const { rows } = rowRunner(description, (api) => api.adminPort);

const ask = (method, target, ...headers) => ({ method, target, headers });
const raw = (method, target, bytes) => ({ method, target, raw: bytes });

// Every method OpenAPI can name; the admin port has no cross-origin layer, so OPTIONS is one more.
const everyMethod = ['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'PATCH', 'TRACE', 'OPTIONS'];
const allBut = (served) => everyMethod.filter((method) => method !== served);
const bodyFor = (method, text) => (method === 'HEAD' ? '' : text);

// The readiness check's own limit is a second; this is slack for a loaded machine.
const settlesWithinMs = 15_000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// vemra-api with its admin port for the tests of the enclosing suite, in a fresh directory.
function withAdminApi(extraEnv = {}) {
  let api;
  before(async () => {
    api = await startApiWithAdminPort(scratchDirectory('admin'), extraEnv);
  });
  after(async () => api?.stop());
  return () => api;
}

// One reply of the admin port, held to the document.
async function askAdmin(api, request) {
  const reply = await exchange(api.adminPort, request);
  const problems = description.check(request, reply);
  assert.deepEqual(problems, [], `replies the document does not allow\n${reply.describe()}\n${api.output()}`);
  return reply;
}

// Asks GET /readyz until its status is `status`; the last reply.
async function readinessBecomes(api, status) {
  const deadline = Date.now() + settlesWithinMs;
  for (;;) {
    const reply = await askAdmin(api, ask('GET', '/readyz'));
    if (reply.status === status || Date.now() > deadline) return reply;
    await sleep(50);
  }
}

test('the document is valid OpenAPI and its header examples fit their schemas', () => {
  assert.deepEqual(description.headerExampleProblems(), []);
});

test('every HEAD operation documents the replies of another method of its path, with no body', () => {
  assert.deepEqual(description.headProblems(), []);
});

// The check must refuse what the document does not allow, or the replies below would prove nothing.
describe('the check refuses replies the document does not allow', () => {
  const reply = (status, headers, body = '') => new Reply('1.1', status, headers, Buffer.from(body));
  const plain = ['Content-Type', 'text/plain; charset=utf-8'];
  const text = ['Content-Type', 'text/plain'];
  const nosniff = ['X-Content-Type-Options', 'nosniff'];
  const wrong = [
    ['ready without its line feed', '/readyz', reply(200, [text], 'ready'), /body: .*must be equal to constant/],
    ['ready with a charset', '/readyz', reply(200, [plain], 'ready\n'), /"text\/plain; charset=utf-8" is not documented/],
    ['an undocumented reason', '/readyz', reply(503, [plain, nosniff], 'busy\n'), /body: .*must match/],
    ['a reason of two lines', '/readyz', reply(503, [plain, nosniff], 'database: a\nb\n'), /body: .*must match/],
    ['a refusal without nosniff', '/readyz', reply(503, [plain], 'stopping\n'), /required header x-content-type-options/],
    [
      'a cross-origin header',
      '/livez',
      reply(200, [text, ['Access-Control-Allow-Origin', '*']], 'live\n'),
      /header Access-Control-Allow-Origin is not documented/,
    ],
    ['liveness that is not documented', '/livez', reply(503, [plain, nosniff], 'stopping\n'), /status 503 is not documented/],
    [
      'metrics without their format version',
      '/metrics',
      reply(200, [plain], '# HELP vemra_up Up\n# TYPE vemra_up gauge\nvemra_up 1\n'),
      /"text\/plain; charset=utf-8" is not documented/,
    ],
    [
      'metrics with a sample that is no number',
      '/metrics',
      reply(200, [['Content-Type', 'text/plain; version=0.0.4; charset=utf-8']], 'vemra_up{a="b"} many\n'),
      /body: .*must match/,
    ],
    [
      'metrics of another prefix',
      '/metrics',
      reply(200, [['Content-Type', 'text/plain; version=0.0.4; charset=utf-8']], 'process_up 1\n'),
      /body: .*must match/,
    ],
  ];
  for (const [title, target, wrongReply, reason] of wrong) {
    test(title, () => {
      const problems = description.check({ method: 'GET', target }, wrongReply);
      assert.ok(
        problems.some((p) => reason.test(p)),
        `expected a problem matching ${reason}, got ${JSON.stringify(problems)}`,
      );
    });
  }
});

describe('a process that serves', () => {
  const api = withAdminApi();
  const overLimit = 1_048_576 + 4_096;
  rows(api, [
    { title: 'alive', send: ask('GET', '/livez'), status: 200, text: 'live\n' },
    { title: 'ready', send: ask('GET', '/readyz'), status: 200, text: 'ready\n' },
    { title: 'the query plays no part', send: ask('GET', '/readyz?probe=1'), status: 200, text: 'ready\n' },
    {
      title: 'no cross-origin header for a browser',
      send: ask('GET', '/livez', ['Origin', 'http://localhost:8000']),
      status: 200,
    },
    { title: 'over HTTP/1.0', send: { ...ask('GET', '/readyz'), version: '1.0' }, status: 200, text: 'ready\n' },
    ...['/livez', '/readyz', '/metrics'].flatMap((target) =>
      allBut('GET').map((method) => ({
        title: 'only GET is served',
        send: ask(method, target),
        status: 405,
        text: bodyFor(method, 'Метод не поддерживается\n'),
      })),
    ),
    { title: 'the metrics', send: ask('GET', '/metrics'), status: 200 },
    { title: 'the metrics over HTTP/1.0', send: { ...ask('GET', '/metrics?x=1'), version: '1.0' }, status: 200 },
    { title: 'a near miss of the metrics', send: ask('GET', '/metric'), status: 404, text: '404 page not found\n' },
    { title: "the shop's routes are not here", send: ask('GET', '/api/users'), status: 404 },
    { title: 'a trailing slash', send: ask('GET', '/readyz/'), status: 404 },
    { title: 'paths are case-sensitive', send: ask('GET', '/READYZ'), status: 404 },
    ...allBut('GET').map((method) => ({
      title: 'names no endpoint',
      send: ask(method, '/nothing'),
      status: 404,
      text: bodyFor(method, '404 page not found\n'),
    })),
    {
      title: 'a double slash, the query kept',
      send: ask('GET', '//readyz?a=1'),
      status: 301,
      text: '<a href="/readyz?a=1">Moved Permanently</a>.\n\n',
    },
    ...allBut('GET').map((method) => ({ title: 'a double slash', send: ask(method, '//livez'), status: 301, text: '' })),
    { title: 'a dot-dot segment', send: ask('GET', '/x/../livez'), status: 301 },
    { title: 'the target * over HTTP/1.1', send: ask('GET', '*'), status: 400, text: '' },
    { title: 'the target * over HTTP/1.0', send: { ...ask('HEAD', '*'), version: '1.0' }, status: 400, text: '' },
    { title: "OPTIONS * is the server's own", send: ask('OPTIONS', '*'), status: 200, text: '' },
    {
      title: 'HTTP/1.1 without Host',
      refusedByServer: true,
      send: raw('GET', '/readyz', 'GET /readyz HTTP/1.1\r\n\r\n'),
      status: 400,
      text: '400 Bad Request',
    },
    {
      title: 'a transfer coding other than chunked',
      refusedByServer: true,
      send: raw('POST', '/livez', 'POST /livez HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n'),
      status: 501,
      text: '501 Not Implemented',
    },
    {
      title: 'a request head past its limit',
      refusedByServer: true,
      send: raw('GET', '/readyz', `GET /readyz HTTP/1.1\r\nHost: x\r\nX-Filler: ${'a'.repeat(overLimit)}\r\n\r\n`),
      status: 431,
      text: '431 Request Header Fields Too Large',
    },
  ]);
});

describe('a process whose database is locked, then broken', () => {
  const api = withAdminApi();

  test('while another process holds the SQLite file with BEGIN EXCLUSIVE', async () => {
    assert.equal((await askAdmin(api(), ask('GET', '/readyz'))).status, 200);
    const holder = await holdDatabaseLocked(api().dir);
    try {
      // One check more than may wait for the database at once: the last is answered at once.
      const checks = await Promise.all(Array.from({ length: 5 }, () => askAdmin(api(), ask('GET', '/readyz'))));
      const reasons = checks.map((reply) => `${reply.status} ${reply.text}`);
      assert.ok(reasons.includes('503 database: no answer within 1000 ms\n'), JSON.stringify(reasons));
      assert.ok(reasons.includes('503 database: earlier checks are still waiting for it\n'), JSON.stringify(reasons));
      const live = await askAdmin(api(), ask('GET', '/livez'));
      assert.equal(live.status, 200, 'alive all the same');
    } finally {
      await holder.release();
    }
    // Ready again once the lock is gone and the checks that waited for it have ended.
    const ready = await readinessBecomes(api(), 200);
    assert.equal(ready.text, 'ready\n');
  });

  test('once the statement it is asked fails', async () => {
    prepareDatabase(api().dir, 'DROP TABLE users;');
    const failed = await readinessBecomes(api(), 503);
    assert.equal(failed.text, 'database: no such table: users\n', api().output());
  });
});

describe('a process that stops on SIGTERM', () => {
  // Idle kept-alive connections on PORT hold the stop open this long, at most: the window in which
  // /readyz says "stopping". The test ends it sooner by closing its own connection.
  const api = withAdminApi({ VEMRA_TEST_READINESS_DELAY_MS: '20000' });

  test('says it is stopping, is alive until it ends, then the admin port is gone', async () => {
    // A connection on PORT kept open after its reply, as a balancer keeps them.
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    const listed = await new Promise((resolve, reject) => {
      get({ host: '127.0.0.1', port: api().port, path: '/api/users', agent }, (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      }).on('error', reject);
    });
    assert.equal(listed, 200);

    api().signal('SIGTERM');
    const stopping = await readinessBecomes(api(), 503);
    assert.equal(stopping.text, 'stopping\n', api().output());
    const live = await askAdmin(api(), ask('GET', '/livez'));
    assert.equal(live.status, 200, 'alive while it drains');
    const head = await askAdmin(api(), ask('HEAD', '/readyz'));
    assert.equal(head.status, 405);

    agent.destroy();
    assert.equal(await api().exited(), 0, api().output());
    assert.equal(await portAccepts(api().adminPort), false, 'the admin port ends with the process');
  });
});
