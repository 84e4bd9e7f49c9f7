// docs/openapi.yaml held to the server: tables of requests run against the real vemra-api (with the
// stand-in payment service, with none, and with one answering nonsense), each reply checked against
// the document. A reply whose status, Content-Type, body or headers the document does not allow
// fails its row. Each row also names the status it is there to provoke and, where the document
// gives several messages for that status, the message, so that every documented reply is reached.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Description, loadDescription } from './support/description.mjs';
import {
  paymentServicePort,
  prepareDatabase,
  requirePaymentPortFree,
  scratchDirectory,
  startApi,
  startNonsenseService,
  startPaymentService,
} from './support/programs.mjs';
import { Reply } from './support/raw_http.mjs';
import { rowRunner } from './support/rows.mjs';

const description = await loadDescription();

// Requests: a method, a target, header fields and a body.
const ask = (method, target, ...headers) => ({ method, target, headers });
const post = (target, body, ...headers) => ({ method: 'POST', target, headers, body });
const postJson = (target, value, ...headers) =>
  post(target, JSON.stringify(value), ['Content-Type', 'application/json'], ...headers);
const origin = ['Origin', 'http://localhost:8000'];
const cookie = (text) => ['Cookie', text];

const cart = "{'cart_items':[{'id':1,'title':'Tea','price':750,'quantity':2}]}";
const paymentIdSet = (reply) => /^uuid=([^;]+);/.exec(reply.header('set-cookie') ?? '')?.[1];
// A payment identifier that no server issued, and one written into a prepared database.
const neverIssued = '0b7c2d8e-3f4a-4c5b-9d6e-7f8091a2b3c4';
const issued = '5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6';

// Every method OpenAPI can name but OPTIONS, which the cross-origin layer answers.
const everyMethod = ['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'PATCH', 'TRACE'];
const allBut = (served) => everyMethod.filter((method) => method !== served);
// The body of a reply to HEAD is empty, whatever the same request with GET gets.
const bodyFor = (method, text) => (method === 'HEAD' ? '' : text);

const { rows } = rowRunner(description);

// vemra-api in a fresh directory for the tests of the enclosing suite, with KESTAL.db made from the
// given statements first when there are any.
function withApi(statements) {
  let api;
  before(async () => {
    const dir = scratchDirectory('api');
    if (statements) prepareDatabase(dir, statements);
    api = await startApi(dir);
  });
  after(async () => api?.stop());
  return () => api;
}

test('the document is valid OpenAPI and its header examples fit their schemas', () => {
  assert.deepEqual(description.headerExampleProblems(), []);
});

// Rows reach only some of the HEAD replies; this holds all of them to the empty body and to the
// replies of the operation each mirrors.
test('every HEAD operation documents the replies of another method of its path, with no body', () => {
  assert.deepEqual(description.headProblems(), []);
});

// The check itself must refuse what the document does not allow, for the reason given, or the rows
// below would prove nothing.
describe('the check refuses replies the document does not allow', () => {
  const reply = (status, headers, body = '') => new Reply('1.1', status, headers, Buffer.from(body));
  const plain = ['Content-Type', 'text/plain; charset=utf-8'];
  const text = ['Content-Type', 'text/plain'];
  const html = ['Content-Type', 'text/html; charset=utf-8'];
  const jsonType = ['Content-Type', 'application/json'];
  const nosniff = ['X-Content-Type-Options', 'nosniff'];
  const id = '88e0edee-5eb6-4af2-a69d-494e805812a0';
  const paymentCookie = ['Set-Cookie', `uuid=${id}; Expires=Fri, 14 Mar 2025 09:56:53 GMT`];
  const started = `UUID: ${id}\nURL: http://127.0.0.1:5000/pay/${id}`;
  const registered = '{"email":"a@b.ru","message":"Пользователь успешно зарегистрирован"}';
  const wrong = [
    [
      'an undocumented status',
      'GET',
      '/api/users',
      reply(418, [plain, nosniff], 'teapot\n'),
      /status 418 is not documented/,
    ],
    [
      'an undocumented content type',
      'GET',
      '/api/users',
      reply(200, [plain], 'null\n'),
      /"text\/plain; charset=utf-8" is not documented/,
    ],
    [
      'a JSON body of the wrong shape',
      'GET',
      '/api/users',
      reply(200, [jsonType], '{"id":1}\n'),
      /body: .*must be array,null/,
    ],
    [
      'a listed password',
      'GET',
      '/api/users',
      reply(200, [jsonType], '[{"id":1,"email":"a@b.ru","password":"x"}]\n'),
      /password must be equal to constant/,
    ],
    ['a body that is no JSON text', 'GET', '/api/users', reply(200, [jsonType], 'null;\n'), /no JSON text/],
    [
      'an undocumented message',
      'POST',
      '/api/register',
      reply(400, [plain, nosniff], 'Bad JSON\n'),
      /must be equal to one of/,
    ],
    [
      'a message without its line feed',
      'PUT',
      '/api/users',
      reply(405, [plain, nosniff], 'Метод не поддерживается'),
      /body: .*must be equal to constant/,
    ],
    [
      'a registration reply that is no JSON',
      'POST',
      '/api/register',
      reply(201, [plain], 'created\n'),
      /as a JSON text but is none/,
    ],
    [
      'a registration reply with the login message',
      'POST',
      '/api/register',
      reply(201, [plain], '{"email":"a@b.ru","message":"Вход успешен"}\n'),
      /body's JSON: \/message must be equal to constant/,
    ],
    [
      'a registration reply without its line feed',
      'POST',
      '/api/register',
      reply(201, [plain], registered),
      /must match pattern/,
    ],
    [
      'a missing required header',
      'POST',
      '/api/register',
      reply(400, [plain], 'Ошибка обработки JSON\n'),
      /required header x-content-type-options is missing/,
    ],
    [
      'a payment without its cookie',
      'POST',
      '/api/pay',
      reply(200, [text], started),
      /required header set-cookie is missing/,
    ],
    [
      'a payment text with a charset',
      'POST',
      '/api/pay',
      reply(200, [plain, paymentCookie], started),
      /"text\/plain; charset=utf-8" is not documented/,
    ],
    [
      'a payment cookie with a Path',
      'POST',
      '/api/pay',
      reply(200, [text, [paymentCookie[0], `${paymentCookie[1]}; Path=/`]], started),
      /header set-cookie: .*must match pattern/,
    ],
    [
      'a payment text without its address',
      'GET',
      '/api/pay',
      reply(200, [text, paymentCookie], `UUID: ${id}`),
      /body: .*pattern/,
    ],
    [
      'an undocumented payment state',
      'GET',
      '/api/check_pay',
      reply(200, [text], 'ok'),
      /body: .*must be equal to one of/,
    ],
    [
      'a cross-origin header on a bare refusal',
      'OPTIONS',
      '/api/users',
      reply(403, [['Access-Control-Allow-Origin', '*']]),
      /header Access-Control-Allow-Origin is not documented/,
    ],
    [
      'a body on a bare refusal',
      'OPTIONS',
      '/api/users',
      reply(400, [plain], 'no method\n'),
      /is not documented \(documented: none\)/,
    ],
    [
      'a typed reply where none is documented',
      'POST',
      '/api//users',
      reply(301, [['Location', '/api/users'], html]),
      /"text\/html; charset=utf-8" is not documented/,
    ],
    [
      'a redirect without its type',
      'GET',
      '/api//users',
      reply(301, [['Location', '/api/users']]),
      /no Content-Type, the document/,
    ],
    [
      'a redirect off this server',
      'GET',
      '//evil.example',
      reply(301, [['Location', '//evil.example'], html], '<a href="/evil.example">Moved Permanently</a>.\n\n'),
      /header location: .*must match pattern/,
    ],
    [
      'a reply to HEAD with a body',
      'HEAD',
      '/nothing',
      reply(404, [plain, nosniff], '404 page not found\n'),
      /HEAD with a body/,
    ],
    [
      'a method OpenAPI cannot name',
      'post',
      '/api/register',
      reply(405, [plain, nosniff], 'Метод не поддерживается\n'),
      /no operation documented/,
    ],
  ];
  for (const [title, method, target, wrongReply, reason] of wrong) {
    test(title, () => {
      const problems = description.check({ method, target }, wrongReply);
      assert.ok(
        problems.some((p) => reason.test(p)),
        `expected a problem matching ${reason}, got ${JSON.stringify(problems)}`,
      );
    });
  }
  // A document that gives HEAD the body of GET: the check and the document's own test both refuse it.
  test('a HEAD operation documented with the body of GET', () => {
    const copy = structuredClone(description.document);
    copy.paths['/{path}'].head.responses['404'] = copy.paths['/{path}'].get.responses['404'];
    const withBody = new Description(copy);
    const problems = withBody.check(
      { method: 'HEAD', target: '/nothing' },
      reply(404, [plain, nosniff, ['Content-Length', '19']]),
    );
    assert.ok(
      problems.some((p) => /body: .*must be equal to constant/.test(p)),
      `expected the empty body to be refused, got ${JSON.stringify(problems)}`,
    );
    assert.ok(
      withBody.headProblems().some((p) => /HEAD \/\{path\} 404 .*empty body/.test(p)),
      JSON.stringify(withBody.headProblems()),
    );
  });
  const serverRefusals = [
    [
      'an undocumented server refusal',
      reply(418, [plain, ['Connection', 'close']], '418'),
      /418 is not documented among/,
    ],
    [
      'a server refusal without Connection: close',
      reply(400, [plain], '400 Bad Request'),
      /required header connection/,
    ],
  ];
  for (const [title, wrongReply, reason] of serverRefusals) {
    test(title, () => {
      const problems = description.check({ method: 'GET', target: '/', refusedByServer: true }, wrongReply);
      assert.ok(
        problems.some((p) => reason.test(p)),
        `expected a problem matching ${reason}, got ${JSON.stringify(problems)}`,
      );
    });
  }
});

describe('with the stand-in payment service on port 5000', () => {
  let payments;
  before(async () => {
    payments = await startPaymentService();
  });
  after(async () => payments?.stop());

  describe('a fresh database', () => {
    const api = withApi();

    describe('accounts', () => {
      const anna = { email: 'anna@example.ru', password: 's3cret-Passw0rd' };
      rows(api, [
        { title: 'no account yet', send: ask('GET', '/api/users'), status: 200, text: 'null\n' },
        { title: 'a new account', send: postJson('/api/register', anna), status: 201 },
        {
          title: 'an e-mail already taken, from another origin',
          send: postJson('/api/register', anna, origin),
          status: 500,
        },
        { title: 'an empty body', send: post('/api/register', ''), status: 400, text: 'Ошибка обработки JSON\n' },
        {
          title: 'an e-mail that is no string',
          send: postJson('/api/register', { email: 5, password: 'x' }),
          status: 400,
          text: 'Ошибка обработки JSON\n',
        },
        {
          title: 'no password',
          send: postJson('/api/register', { email: 'boris@example.ru' }),
          status: 400,
          text: 'Email и пароль обязательны\n',
        },
        {
          title: 'an e-mail with characters to escape',
          send: postJson('/api/register', { email: 'boris<&>@example.ru', password: 'x' }),
          status: 201,
        },
        { title: 'the right password', send: postJson('/api/login', anna), status: 200 },
        { title: 'the right password, from another origin', send: postJson('/api/login', anna, origin), status: 200 },
        { title: 'a wrong password', send: postJson('/api/login', { ...anna, password: 'wrong' }), status: 401 },
        {
          title: 'e-mails are compared exactly',
          send: postJson('/api/login', { ...anna, email: 'ANNA@example.ru' }),
          status: 401,
        },
        { title: 'the body null', send: post('/api/login', 'null'), status: 400, text: 'Email и пароль обязательны\n' },
        {
          title: 'a body cut short',
          send: post('/api/login', '{"email":'),
          status: 400,
          text: 'Ошибка обработки JSON\n',
        },
        { title: 'two accounts, from another origin', send: ask('GET', '/api/users', origin), status: 200 },
        { title: 'a query string', send: ask('GET', '/api/users?page=2'), status: 200 },
        ...allBut('POST').map((method) => ({
          title: 'only POST registers',
          send: ask(method, '/api/register'),
          status: 405,
        })),
        ...allBut('POST').map((method) => ({
          title: 'only POST logs in',
          send: ask(method, '/api/login', origin),
          status: 405,
        })),
        ...allBut('GET').map((method) => ({ title: 'only GET lists', send: ask(method, '/api/users'), status: 405 })),
      ]);
    });

    describe('orders', () => {
      const order = (id) => cookie(`cart=${cart}; uuid=${id}; total_price=1500`);
      rows(api, [
        { title: 'no cookies', send: ask('POST', '/api/add_to_cart'), status: 400, text: 'Cart cookie not found\n' },
        {
          title: 'a cart that is no cart',
          send: ask('POST', '/api/add_to_cart', cookie("cart={'cart_items':5}; uuid=x; total_price=1")),
          status: 400,
          text: 'Invalid cart data format\n',
        },
        {
          title: 'no uuid',
          send: ask('POST', '/api/add_to_cart', cookie(`cart=${cart}; total_price=1500`)),
          status: 400,
          text: 'Не найден cookie с uuid\n',
        },
        {
          title: 'no total_price',
          send: ask('POST', '/api/add_to_cart', cookie(`cart=${cart}; uuid=order-0`)),
          status: 400,
          text: 'Не найден cookie с total_price\n',
        },
        ...everyMethod.map((method) => ({
          title: 'an order recorded, whatever the method',
          send: ask(method, '/api/add_to_cart', order(`order-${method}`), origin),
          status: 200,
          text: bodyFor(method, 'OK'),
        })),
        {
          title: 'an empty cart',
          send: ask('POST', '/api/add_to_cart', cookie('cart={}; uuid=order-empty; total_price=0')),
          status: 200,
          text: 'OK',
        },
        // Cookie values are taken as sent, never percent-decoded: what encodeURIComponent writes
        // is a present cookie with another value, and a quotation mark makes the cookie missing.
        {
          title: 'the empty cart as encodeURIComponent writes it',
          send: ask('POST', '/api/add_to_cart', cookie('cart=%7B%7D; uuid=order-encoded; total_price=0')),
          status: 400,
          text: 'Invalid cart data format\n',
        },
        {
          title: 'a cart as encodeURIComponent writes it',
          send: ask(
            'POST',
            '/api/add_to_cart',
            cookie(`cart=${encodeURIComponent(cart)}; uuid=order-encoded; total_price=1500`),
          ),
          status: 400,
          text: 'Invalid cart data format\n',
        },
        {
          title: 'a cart with the quotation marks of JSON.stringify',
          send: ask(
            'POST',
            '/api/add_to_cart',
            cookie(`cart=${cart.replaceAll("'", '"')}; uuid=order-quoted; total_price=1500`),
          ),
          status: 400,
          text: 'Cart cookie not found\n',
        },
        {
          title: 'a uuid written with %XX is stored as sent',
          send: ask('POST', '/api/add_to_cart', cookie('cart={}; uuid=order-%41; total_price=%31')),
          status: 200,
          text: 'OK',
        },
        {
          title: 'so the identifier it would decode to is still free',
          send: ask('POST', '/api/add_to_cart', cookie('cart={}; uuid=order-A; total_price=1')),
          status: 200,
          text: 'OK',
        },
        {
          title: 'no uuid that survives the parsing rules',
          send: ask('POST', '/api/add_to_cart', cookie(`cart=${cart}; uuid=order-\u00e9; total_price=1`)),
          status: 400,
          text: 'Не найден cookie с uuid\n',
        },
        {
          title: 'a uuid that carries an order already',
          send: ask('POST', '/api/add_to_cart', order('order-POST')),
          status: 500,
          text: 'Ошибка при сохранении данных в базу данных 1\n',
        },
      ]);
    });

    describe('payments', () => {
      const paymentPage = (id) => `http://127.0.0.1:${paymentServicePort}/pay/${id}`;
      const checkFirst =
        (method, ...headers) =>
        (kept) =>
          ask(method, '/api/check_pay', cookie(`uuid=${kept.started[0]}`), ...headers);
      rows(
        api,
        [
          {
            title: 'no totalPrice cookie',
            send: ask('POST', '/api/pay', cookie('a=1; b=x y')),
            status: 400,
            text: 'Не удалось получить amount из cookies\n',
          },
          {
            title: 'an amount that is no number',
            send: ask('POST', '/api/pay', cookie('totalPrice=15 00')),
            status: 400,
            text: 'Некорректное значение amount в cookies\n',
          },
          {
            title: 'an amount of NaN',
            send: ask('POST', '/api/pay', cookie('totalPrice=NaN')),
            status: 500,
            text: 'Ошибка при создании запроса\n',
          },
          ...['%2B1500', '%31%35%30%30'].map((amount) => ({
            title: `an amount written with %XX (${amount}) is no number`,
            send: ask('POST', '/api/pay', cookie(`totalPrice=${amount}`)),
            status: 400,
            text: 'Некорректное значение amount в cookies\n',
          })),
          {
            title: 'an amount with a byte past ASCII counts as missing',
            send: ask('POST', '/api/pay', cookie('totalPrice=1500\u00a0')),
            status: 400,
            text: 'Не удалось получить amount из cookies\n',
          },
          {
            title: 'an amount of NaN, to HEAD',
            send: ask('HEAD', '/api/pay', cookie('totalPrice=NaN')),
            status: 500,
            text: '',
          },
          ...everyMethod.map((method) => ({
            title: 'a payment started, whatever the method',
            send: ask(method, '/api/pay', cookie('totalPrice=1500'), origin),
            status: 200,
            keep: (reply, kept) => kept.started.push(paymentIdSet(reply)),
          })),
          ...everyMethod.map((method) => ({
            title: 'no uuid cookie',
            send: ask(method, '/api/check_pay'),
            status: 400,
            text: bodyFor(method, 'Не найден cookie с uuid\n'),
          })),
          {
            title: 'an empty uuid',
            send: ask('GET', '/api/check_pay', cookie('uuid=""')),
            status: 400,
            text: 'Пустое значение uuid\n',
          },
          {
            title: 'an identifier never issued',
            send: ask('GET', '/api/check_pay', cookie(`uuid=${neverIssued}`)),
            status: 404,
          },
          {
            title: 'an identifier never issued, to HEAD',
            send: ask('HEAD', '/api/check_pay', cookie(`uuid=${neverIssued}`)),
            status: 404,
            text: '',
          },
          {
            title: 'an issued identifier with its first letter written %XX is another identifier',
            send: (kept) => {
              const [id] = kept.started;
              const first = `%${id.charCodeAt(0).toString(16).toUpperCase()}`;
              return ask('GET', '/api/check_pay', cookie(`uuid=${first}${id.slice(1)}`));
            },
            status: 404,
            text: 'UUID не найден\n',
          },
          { title: 'GET /api/check_pay: a payment not paid yet', send: checkFirst('GET'), status: 200, text: 'GTHO' },
          {
            title: 'POST /api/check_pay: a payment paid on its page, from another origin',
            before: async (kept) => {
              const pressed = await fetch(`${paymentPage(kept.started[0])}/confirm`, { method: 'POST' });
              assert.ok(pressed.ok, `pressing Pay on the payment page: ${pressed.status}`);
            },
            send: checkFirst('POST', origin),
            status: 200,
            text: 'OK',
          },
          { title: 'HEAD /api/check_pay: a payment paid', send: checkFirst('HEAD'), status: 200, text: '' },
        ],
        { started: [] },
      );
    });

    describe('paths that name no endpoint, and unclean paths', () => {
      rows(api, [
        ...everyMethod.map((method) => ({ title: 'names no endpoint', send: ask(method, '/nothing'), status: 404 })),
        {
          title: 'a trailing slash',
          send: ask('GET', '/api/users/', origin),
          status: 404,
          text: '404 page not found\n',
        },
        { title: 'paths are case-sensitive', send: ask('GET', '/API/USERS'), status: 404 },
        {
          title: 'a double slash, the query kept',
          send: ask('GET', '/api//users?a=1&b=2'),
          status: 301,
          text: '<a href="/api/users?a=1&amp;b=2">Moved Permanently</a>.\n\n',
        },
        ...allBut('GET').map((method) => ({
          title: 'a double slash',
          send: ask(method, '/api//users?a=1'),
          status: 301,
          text: '',
        })),
        { title: 'a dot-dot segment, from another origin', send: ask('GET', '/x/../api/users', origin), status: 301 },
        { title: 'a clean path that names no endpoint', send: ask('GET', '//nothing'), status: 301 },
        { title: 'a leading double slash names no other host', send: ask('GET', '//evil.example/x'), status: 301 },
        {
          title: 'a backslash in the new path is written %5C',
          send: ask('GET', '//\\evil.example'),
          status: 301,
          text: '<a href="/%5Cevil.example">Moved Permanently</a>.\n\n',
        },
        { title: 'the target * over HTTP/1.1', send: ask('GET', '*', origin), status: 400, text: '' },
        { title: 'the target * over HTTP/1.0', send: { ...ask('POST', '*'), version: '1.0' }, status: 400, text: '' },
        { title: "OPTIONS * is the server's own", send: ask('OPTIONS', '*'), status: 200, text: '' },
      ]);
    });

    describe('the cross-origin layer', () => {
      const preflight = (target, ...headers) => ask('OPTIONS', target, origin, ...headers);
      const asks = (method) => ['Access-Control-Request-Method', method];
      const asksHeaders = (names) => ['Access-Control-Request-Headers', names];
      const everyTarget = [
        '/api/register',
        '/api/login',
        '/api/users',
        '/api/add_to_cart',
        '/api/pay',
        '/api/check_pay',
        '/nothing',
        '/api//users',
      ];
      rows(api, [
        ...everyTarget.map((target) => ({
          title: 'a preflight for POST with Content-Type',
          send: preflight(target, asks('POST'), asksHeaders('content-type')),
          status: 200,
        })),
        { title: 'a preflight for GET asking for no header', send: preflight('/api/users', asks('GET')), status: 200 },
        {
          title: 'a preflight asking for Content-Type twice and for headers always allowed',
          send: preflight('/api/login', asks('POST'), asksHeaders(', Accept,content-type , CONTENT-TYPE,')),
          status: 200,
        },
        {
          title: 'a preflight without Access-Control-Request-Method',
          send: preflight('/api/register'),
          status: 400,
          text: '',
        },
        { title: 'a preflight for PUT', send: preflight('/api/register', asks('PUT')), status: 405, text: '' },
        { title: 'a preflight for get in lower case', send: preflight('/api/users', asks('get')), status: 405 },
        {
          title: 'a preflight asking for X-Requested-With',
          send: preflight('/api/register', asks('POST'), asksHeaders('Content-Type, X-Requested-With')),
          status: 403,
          text: '',
        },
        { title: 'OPTIONS without an Origin', send: ask('OPTIONS', '/api/pay'), status: 200, text: '' },
      ]);
    });

    describe("the server's own refusals", () => {
      const overLimit = 1_048_576 + 4_096;
      const raw = (method, target, bytes) => ({ method, target, raw: bytes });
      rows(api, [
        {
          title: 'a Content-Length that is no number',
          refusedByServer: true,
          send: raw('POST', '/api/register', 'POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n'),
          status: 400,
          text: '400 Bad Request',
        },
        { title: 'no request line', refusedByServer: true, send: raw('GET', '/', 'HELLO\r\n\r\n'), status: 400 },
        {
          title: 'HTTP/1.1 without Host',
          refusedByServer: true,
          send: raw('GET', '/api/users', 'GET /api/users HTTP/1.1\r\n\r\n'),
          status: 400,
          text: '400 Bad Request',
        },
        {
          title: 'two Host fields',
          refusedByServer: true,
          send: raw('GET', '/api/users', 'GET /api/users HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n'),
          status: 400,
        },
        {
          title: 'a Transfer-Encoding whose final coding is not chunked',
          refusedByServer: true,
          send: raw('POST', '/api/register', 'POST /api/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n'),
          status: 400,
        },
        {
          title: 'a transfer coding other than chunked',
          refusedByServer: true,
          send: raw(
            'POST',
            '/api/register',
            'POST /api/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n',
          ),
          status: 501,
          text: '501 Not Implemented',
        },
        {
          title: 'a target in absolute form is served by its path',
          send: raw('GET', '/api/users', 'GET http://x/api/users HTTP/1.1\r\nHost: x\r\n\r\n'),
          status: 200,
        },
        {
          title: 'a request head past its limit',
          refusedByServer: true,
          send: raw(
            'GET',
            '/api/users',
            `GET /api/users HTTP/1.1\r\nHost: x\r\nX-Filler: ${'a'.repeat(overLimit)}\r\n\r\n`,
          ),
          status: 431,
          text: '431 Request Header Fields Too Large',
        },
      ]);
    });
  });

  describe('a database whose tables refuse', () => {
    // Tables that the server finds and keeps: users without a password column, pay_urls without a
    // uuid column, and order lines that a trigger refuses.
    const api = withApi(`
      CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE);
      CREATE TABLE pay_urls (id TEXT PRIMARY KEY, url TEXT NOT NULL);
      CREATE TABLE order_list (order_id TEXT PRIMARY KEY, total_price REAL NOT NULL, datetime TEXT NOT NULL);
      CREATE TABLE order_lines (line_id INTEGER PRIMARY KEY AUTOINCREMENT, order_id TEXT NOT NULL,
        item_id INTEGER NOT NULL, item_title TEXT NOT NULL, item_price REAL NOT NULL, item_quantity INTEGER NOT NULL);
      CREATE TRIGGER refuse_lines BEFORE INSERT ON order_lines BEGIN SELECT RAISE(ABORT, 'lines refused'); END;
    `);
    const someone = { email: 'anna@example.ru', password: 'x' };
    rows(api, [
      {
        title: 'the accounts cannot be read',
        send: ask('GET', '/api/users'),
        status: 500,
        text: 'Ошибка чтения из базы данных\n',
      },
      { title: 'the account cannot be written', send: postJson('/api/register', someone), status: 500 },
      { title: 'the account cannot be looked up', send: postJson('/api/login', someone), status: 500 },
      {
        title: 'the payment page address cannot be stored',
        send: ask('POST', '/api/pay', cookie('totalPrice=1500')),
        status: 500,
        text: 'Ошибка при сохранении данных в базу данных\n',
      },
      {
        title: 'the identifier cannot be looked up',
        send: ask('GET', '/api/check_pay', cookie(`uuid=${neverIssued}`)),
        status: 500,
        text: 'Ошибка при проверке uuid в базе данных\n',
      },
      {
        title: 'a line cannot be stored',
        send: ask('POST', '/api/add_to_cart', cookie(`cart=${cart}; uuid=order-1; total_price=1500`)),
        status: 500,
        text: 'Ошибка при сохранении данных в базу данных 2\n',
      },
    ]);
  });
});

describe('a stored row that makes no account', () => {
  const api = withApi(`
    CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, password TEXT NOT NULL);
    INSERT INTO users (email, password) VALUES (NULL, 'x');
  `);
  rows(api, [
    {
      title: 'an account without e-mail',
      send: ask('GET', '/api/users'),
      status: 500,
      text: 'Ошибка обработки данных\n',
    },
  ]);
});

// A payment issued before, so that the check gets as far as asking the service.
const issuedPayment = `
  CREATE TABLE pay_urls (uuid TEXT PRIMARY KEY, url TEXT NOT NULL);
  INSERT INTO pay_urls VALUES ('${issued}', 'http://127.0.0.1:${paymentServicePort}/pay/${issued}');
`;

describe('with nothing on port 5000', () => {
  before(requirePaymentPortFree);
  const api = withApi(issuedPayment);
  rows(api, [
    {
      title: 'the payment service cannot be reached',
      send: ask('POST', '/api/pay', cookie('totalPrice=1500')),
      status: 500,
      text: 'Ошибка при отправке запроса на сервер\n',
    },
    {
      title: 'the payment service cannot be asked',
      send: ask('GET', '/api/check_pay', cookie(`uuid=${issued}`)),
      status: 500,
      text: 'Ошибка при отправке запроса на сервер\n',
    },
  ]);
});

describe('with a payment service answering nonsense on port 5000', () => {
  let service;
  before(async () => {
    service = await startNonsenseService();
  });
  after(async () => service?.stop());
  const api = withApi(issuedPayment);
  rows(api, [
    {
      title: 'the reply to a payment is no JSON',
      send: ask('POST', '/api/pay', cookie('totalPrice=1500')),
      status: 500,
      text: 'Ошибка при чтении ответа от сервера\n',
    },
    {
      title: 'the reply to a check is no JSON',
      send: ask('GET', '/api/check_pay', cookie(`uuid=${issued}`)),
      status: 500,
      text: 'Ошибка при чтении ответа от сервера\n',
    },
  ]);
});
