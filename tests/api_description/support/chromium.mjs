// Starts Debian's chromium, found on PATH, through the playwright-core pinned beside this folder; no
// browser is downloaded. The same browser and switches as the storefront's tests (tests/browser/).
import { chromium } from 'playwright-core';
import { browserSwitches, chromiumOnPath } from '../../browser/support/chromium_path.mjs';

// How long one page action (a wait for text, a screenshot) may take before the test fails.
export const actionTimeoutMs = 15_000;

export async function launchChromium() {
  return chromium.launch({ executablePath: chromiumOnPath(), args: browserSwitches, timeout: 30_000 });
}
