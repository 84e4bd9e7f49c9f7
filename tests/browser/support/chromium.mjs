// Starts Debian's chromium, found on PATH, through playwright-core; no browser is downloaded.
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

const candidateNames = ['chromium', 'chromium-browser'];

// Switches that keep the browser off the network beyond the pages a test opens: on a closed network
// its background fetches (updates, sync, field trials) only stall it.
const browserSwitches = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// How long one page action (a click, a wait for text) may take before the test fails.
export const actionTimeoutMs = 10_000;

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

export async function launchChromium() {
  return chromium.launch({ executablePath: chromiumOnPath(), args: browserSwitches, timeout: 30_000 });
}

// A fresh context and page with the action time-out set.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  context.setDefaultTimeout(actionTimeoutMs);
  return { context, page: await context.newPage() };
}
