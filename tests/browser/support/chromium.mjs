// Starts Debian's chromium, found on PATH, through playwright-core; no browser is downloaded.
import { chromium } from 'playwright-core';
import { browserSwitches, chromiumOnPath } from './chromium_path.mjs';

// How long one page action (a click, a wait for text) may take before the test fails.
export const actionTimeoutMs = 10_000;

export async function launchChromium() {
  return chromium.launch({ executablePath: chromiumOnPath(), args: browserSwitches, timeout: 30_000 });
}

// A fresh context and page with the action time-out set.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  context.setDefaultTimeout(actionTimeoutMs);
  return { context, page: await context.newPage() };
}
