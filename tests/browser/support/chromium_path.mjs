// Debian's chromium on PATH and the switches every test browser runs with. Free of playwright-core,
// so that test folders with a playwright-core of their own (tests/api_description/) share it.
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';

const candidateNames = ['chromium', 'chromium-browser'];

// Switches that keep the browser off the network beyond the pages a test opens: on a closed network
// its background fetches (updates, sync, field trials) only stall it.
export const browserSwitches = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function chromiumOnPath() {
  for (const directory of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of candidateNames) {
      const candidate = join(directory || '.', name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error(
    `no ${candidateNames.join(' or ')} on PATH: the browser tests need Debian's chromium ` +
      '(scripts/install-deps installs it; or apt-get install chromium)',
  );
}
