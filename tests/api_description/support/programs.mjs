// The programs a replies test runs: vemra-api in a directory of its own (with a database prepared
// beforehand where a test needs one), the stand-in payment service vemra-payments, and a fake
// payment service answering nonsense. The last two hold the fixed port 5000.
import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, paymentServicePort, portAccepts, startProgram } from '../../browser/support/programs.mjs';

export { paymentServicePort };

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the API description tests through ctest (make test)`);
  return value;
}

export function scratchDirectory(name) {
  return mkdtempSync(join(tmpdir(), `vemra-apidoc-${name}-`));
}

// Writes KESTAL.db in `dir` with the given statements, before the server opens it.
export function prepareDatabase(dir, statements) {
  const run = spawnSync('sqlite3', ['-bail', join(dir, 'KESTAL.db')], { input: statements, encoding: 'utf8' });
  if (run.error?.code === 'ENOENT') {
    throw new Error(
      'sqlite3 not found on PATH: the replies test prepares databases with it (scripts/install-deps installs it)',
    );
  }
  if (run.status !== 0) throw new Error(`sqlite3 failed (${run.status}): ${run.stderr}`);
}

// vemra-api on a free port, in `dir` (a fresh one by default); `stop()` also removes the directory.
export async function startApi(dir = scratchDirectory('api')) {
  const port = await freePort();
  return startProgram('api', requiredEnv('VEMRA_API_BINARY'), port, { PORT: String(port) }, dir);
}

// Fails plainly when something else holds the payment service's port.
export async function requirePaymentPortFree() {
  if (await portAccepts(paymentServicePort)) {
    throw new Error(
      `port ${paymentServicePort} on 127.0.0.1 is busy: the replies test needs it for its own payment ` +
        'services; stop whatever listens there (make run?) and run the test again',
    );
  }
}

export async function startPaymentService() {
  await requirePaymentPortFree();
  const env = { VEMRA_PAYMENTS_PORT: String(paymentServicePort) };
  return startProgram('payments', requiredEnv('VEMRA_PAYMENTS_BINARY'), paymentServicePort, env, scratchDirectory('payments'));
}

// A payment service that answers every request with a text that is no JSON.
export async function startNonsenseService() {
  await requirePaymentPortFree();
  const server = createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(200, { 'Content-Type': 'text/plain' });
      response.end('payments are resting today');
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(paymentServicePort, '127.0.0.1', resolve);
  });
  return {
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
