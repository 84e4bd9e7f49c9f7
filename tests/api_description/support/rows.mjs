// Tables of requests held to a document: each row is one test that sends its request to the real
// server and checks the reply against the document, and against the status (and, where given, the
// exact body) that the row is there to provoke.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { exchange, exchangeBytes } from './raw_http.mjs';

// A row: `send` is the request (or a function of the table's state giving it; `raw` gives the bytes
// where the request must be malformed), `status` the status it provokes, `text` the exact body where
// it tells one documented message from another, `before` and `keep` prepare and take what later
// rows need. `refusedByServer` marks requests that the server refuses before routing.
// `portOf(server)` names the port the rows are sent to.
export function rowRunner(description, portOf = (server) => server.port) {
  async function runRow(server, row, state) {
    if (row.before) await row.before(state);
    const request = typeof row.send === 'function' ? row.send(state) : row.send;
    const port = portOf(server);
    const reply =
      request.raw === undefined
        ? await exchange(port, request)
        : await exchangeBytes(port, Buffer.from(request.raw), { head: request.method === 'HEAD' });
    const context = () => `\n--- reply ---\n${reply.describe()}\n${server.output()}`;
    assert.equal(reply.status, row.status, `status${context()}`);
    if (row.text !== undefined) assert.equal(reply.text, row.text, `body${context()}`);
    const problems = description.check({ ...request, refusedByServer: row.refusedByServer }, reply);
    assert.deepEqual(problems, [], `replies the document does not allow${context()}`);
    row.keep?.(reply, state);
  }

  // One test per row, in order, against the server that `server()` gives when the rows run.
  function rows(server, table, state = {}) {
    for (const row of table) {
      const shown =
        typeof row.send === 'function' ? row.title : `${row.send.method} ${row.send.target}: ${row.title}`;
      test(`${shown} -> ${row.status}`, () => runRow(server(), row, state));
    }
  }

  return { runRow, rows };
}
