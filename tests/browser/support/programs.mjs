// Starts build/vemra-api and build/vemra-payments as child processes for a browser test, each in a
// fresh temporary directory, with their output kept for the test's failure messages.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const paymentServicePort = 5000;

// How long a program may take to open its port.
const startupTimeoutMs = 10_000;
const startupPollMs = 50;

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest (make test)`);
  return value;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A running program in `dir` (a fresh temporary directory by default), waited for until it opens
// `port`: `output()` gives what it wrote so far, `signal(name)` sends it a signal, `exited()` resolves
// with its exit status (or the signal that ended it), `stop()` kills it (by its own pid) and removes
// its directory. The API description tests start theirs with it too.
export async function startProgram(name, binary, port, extraEnv, dir = mkdtempSync(join(tmpdir(), `vemra-browser-${name}-`))) {
  const child = spawn(binary, [], { cwd: dir, env: { ...process.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
  child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
  let exited = null;
  const ended = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve((exited = signal ?? code)));
    child.once('error', (error) => resolve((exited = error.message)));
  });

  const program = {
    port,
    dir,
    stdout: () => stdout,
    stderr: () => stderr,
    output: () => `--- ${name} standard output ---\n${stdout}--- ${name} standard error ---\n${stderr}`,
    signal: (signalName) => child.kill(signalName),
    exited: () => ended,
    stop: async () => {
      if (exited === null) {
        child.kill('SIGKILL');
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };

  for (const deadline = Date.now() + startupTimeoutMs; Date.now() < deadline; ) {
    if (exited !== null) break;
    if (await portAccepts(port)) return program;
    await sleep(startupPollMs);
  }
  await program.stop();
  throw new Error(
    `${binary} did not open port ${port} (${exited === null ? 'timed out' : `ended: ${exited}`})\n${program.output()}`,
  );
}

// The API on a free port.
export async function startApi() {
  const port = await freePort();
  return startProgram('api', requiredEnv('VEMRA_API_BINARY'), port, { PORT: String(port) });
}

// The stand-in payment service on its fixed port; fails plainly when something else holds it.
export async function startPaymentService() {
  if (await portAccepts(paymentServicePort)) {
    throw new Error(
      `port ${paymentServicePort} on 127.0.0.1 is busy: the payment browser test needs it for ` +
        'vemra-payments; stop whatever listens there (make run?) and run the test again',
    );
  }
  return startProgram('payments', requiredEnv('VEMRA_PAYMENTS_BINARY'), paymentServicePort, {
    VEMRA_PAYMENTS_PORT: String(paymentServicePort),
  });
}

// Where screenshots go: the build tree's browser-screenshots/ under ctest.
export function screenshotPath(fileName) {
  return join(requiredEnv('VEMRA_SCREENSHOT_DIR'), fileName);
}
