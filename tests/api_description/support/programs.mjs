// The programs a replies test runs: vemra-api in a directory of its own (with a database prepared
// beforehand where a test needs one, or changed or locked by another process while it runs; with
// its admin port where a test asks for it), the stand-in payment service vemra-payments, and a
// fake payment service answering nonsense. The last two hold the fixed port 5000.
import { spawn, spawnSync } from 'node:child_process';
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

const databaseFile = (dir) => join(dir, 'KESTAL.db');

function sqliteMissing() {
  return new Error(
    'sqlite3 not found on PATH: the replies tests prepare and lock databases with it (scripts/install-deps installs it)',
  );
}

// Runs the given statements on KESTAL.db in `dir`: before the server opens it, or while it runs.
export function prepareDatabase(dir, statements) {
  const run = spawnSync('sqlite3', ['-bail', databaseFile(dir)], { input: statements, encoding: 'utf8' });
  if (run.error?.code === 'ENOENT') throw sqliteMissing();
  if (run.status !== 0) throw new Error(`sqlite3 failed (${run.status}): ${run.stderr}`);
}

// How long sqlite3 may take to take the lock and say so.
const lockTakenWithinMs = 10_000;

// Another process holding KESTAL.db in `dir` with BEGIN EXCLUSIVE (and a write, as a real writer
// would), resolved once the lock is held; `release()` rolls back and ends that process.
export async function holdDatabaseLocked(dir) {
  const holder = spawn('sqlite3', ['-bail', databaseFile(dir)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  let errors = '';
  const ended = new Promise((resolve) => holder.once('close', resolve));
  const held = new Promise((resolve, reject) => {
    holder.once('error', (error) => reject(error.code === 'ENOENT' ? sqliteMissing() : error));
    holder.stdout.setEncoding('utf8').on('data', (text) => {
      output += text;
      if (output.includes('held\n')) resolve();
    });
    holder.stderr.setEncoding('utf8').on('data', (text) => (errors += text));
    ended.then((status) => reject(new Error(`sqlite3 ended (${status}) before it held the lock: ${errors}`)));
    const late = () => reject(new Error(`sqlite3 held no lock within ${lockTakenWithinMs} ms: ${errors}`));
    setTimeout(late, lockTakenWithinMs).unref();
  });
  holder.stdin.write(
    "BEGIN EXCLUSIVE;\nINSERT INTO users (email, password) VALUES ('holder@example.ru', 'x');\nSELECT 'held';\n",
  );
  try {
    await held;
  } catch (error) {
    holder.kill('SIGKILL');
    throw error;
  }
  return {
    release: async () => {
      holder.stdin.end('ROLLBACK;\n');
      await ended;
    },
  };
}

// vemra-api on a free port, in `dir` (a fresh one by default); `stop()` also removes the directory.
export async function startApi(dir = scratchDirectory('api'), extraEnv = {}) {
  const port = await freePort();
  return startProgram('api', requiredEnv('VEMRA_API_BINARY'), port, { PORT: String(port), ...extraEnv }, dir);
}

// vemra-api with its admin port on 127.0.0.1 (`adminPort`) beside PORT (`port`). The admin port
// opens after PORT, so once it accepts both do.
export async function startApiWithAdminPort(dir = scratchDirectory('api'), extraEnv = {}) {
  const port = await freePort();
  let adminPort = await freePort();
  while (adminPort === port) adminPort = await freePort();
  const env = { PORT: String(port), VEMRA_ADMIN_LISTEN: `127.0.0.1:${adminPort}`, ...extraEnv };
  const api = await startProgram('api', requiredEnv('VEMRA_API_BINARY'), adminPort, env, dir);
  return { ...api, port, adminPort };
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
