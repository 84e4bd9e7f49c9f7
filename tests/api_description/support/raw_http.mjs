// Raw HTTP/1.x exchanges with the server: one request per connection, the reply read to the end of
// the connection, so that the test sees exactly the bytes the server sent, unclean paths and
// malformed requests included.
import { connect } from 'node:net';

// A guard against a server that never answers: past this the exchange fails instead of hanging.
const replyTimeoutMs = 15_000;

export class Reply {
  constructor(version, status, headers, body) {
    this.version = version;
    this.status = status;
    this.headers = headers; // [[name, value], ...] in wire order
    this.body = body; // Buffer
  }

  headerValues(name) {
    const lower = name.toLowerCase();
    return this.headers.filter(([n]) => n.toLowerCase() === lower).map(([, value]) => value);
  }

  header(name) {
    return this.headerValues(name)[0];
  }

  get text() {
    return this.body.toString('utf8');
  }

  // The reply as it came, for failure messages.
  describe() {
    const head = [`HTTP/${this.version} ${this.status}`, ...this.headers.map(([n, v]) => `${n}: ${v}`)].join('\n');
    return `${head}\n\n${JSON.stringify(this.text)}`;
  }
}

function parseReply(bytes, { head: headRequest }) {
  const end = bytes.indexOf('\r\n\r\n');
  if (end === -1) throw new Error(`no complete reply head in ${JSON.stringify(bytes.toString('latin1'))}`);
  const [statusLine, ...fieldLines] = bytes.subarray(0, end).toString('latin1').split('\r\n');
  const status = /^HTTP\/(\d\.\d) (\d{3})(?: .*)?$/.exec(statusLine);
  if (!status) throw new Error(`malformed status line ${JSON.stringify(statusLine)}`);
  const headers = fieldLines.map((line) => {
    const colon = line.indexOf(':');
    if (colon <= 0) throw new Error(`malformed header line ${JSON.stringify(line)}`);
    return [line.slice(0, colon), line.slice(colon + 1).trim()];
  });
  const reply = new Reply(status[1], Number(status[2]), headers, bytes.subarray(end + 4));
  const length = reply.header('content-length');
  if (!headRequest && length !== undefined && Number(length) !== reply.body.length) {
    throw new Error(`Content-Length ${length} but ${reply.body.length} body bytes:\n${reply.describe()}`);
  }
  return reply;
}

// The bytes of a request. HTTP/1.1 requests get a Host and, like every request here,
// Connection: close, so that the reply ends with the connection.
export function requestBytes({ method, target, version = '1.1', headers = [], body }, port) {
  const lines = [`${method} ${target} HTTP/${version}`];
  const named = (name) => headers.some(([n]) => n.toLowerCase() === name);
  if (version === '1.1' && !named('host')) lines.push(`Host: 127.0.0.1:${port}`);
  if (!named('connection')) lines.push('Connection: close');
  for (const [name, value] of headers) lines.push(`${name}: ${value}`);
  const payload = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
  if (body !== undefined && !named('content-length') && !named('transfer-encoding')) {
    lines.push(`Content-Length: ${payload.length}`);
  }
  return Buffer.concat([Buffer.from(`${lines.join('\r\n')}\r\n\r\n`, 'utf8'), payload]);
}

// Sends the bytes and resolves with the parsed reply once the server has closed the connection.
// `head` tells that the request was HEAD, whose reply has no body whatever its Content-Length.
export function exchangeBytes(port, bytes, { head = false } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = connect({ port, host: '127.0.0.1' });
    socket.setTimeout(replyTimeoutMs, () => socket.destroy(new Error(`no complete reply within ${replyTimeoutMs} ms`)));
    socket.on('data', (chunk) => chunks.push(chunk));
    // A server that refuses a request early may close before taking all of it; the reply counts.
    socket.on('error', (error) => {
      if (chunks.length === 0) reject(error);
    });
    socket.on('close', () => {
      if (chunks.length === 0) return reject(new Error('the connection closed without a reply'));
      try {
        resolve(parseReply(Buffer.concat(chunks), { head }));
      } catch (error) {
        reject(error);
      }
    });
    socket.on('connect', () => socket.end(bytes));
  });
}

export function exchange(port, request) {
  return exchangeBytes(port, requestBytes(request, port), { head: request.method === 'HEAD' });
}
