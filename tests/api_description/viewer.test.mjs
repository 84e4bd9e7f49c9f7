// The viewer page docs/index.html, served with the repository's top folder as a static site, renders
// docs/openapi.yaml in headless chromium: every endpoint shows, the document raised no error, and
// the page reached nothing beyond its own server. The screenshot is kept for a look.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { serveDirectory } from '../browser/support/static_server.mjs';
import { actionTimeoutMs, launchChromium } from './support/chromium.mjs';

const repository = fileURLToPath(new URL('../..', import.meta.url));
const endpoints = [
  '/api/register',
  '/api/login',
  '/api/users',
  '/api/add_to_cart',
  '/api/pay',
  '/api/check_pay',
  '/{path}',
];

function screenshotFile() {
  const dir = process.env.VEMRA_SCREENSHOT_DIR;
  if (!dir) throw new Error('VEMRA_SCREENSHOT_DIR is not set: run the viewer test through ctest (make test)');
  return join(dir, 'api-description.png');
}

let site;
let browser;
before(async () => {
  site = await serveDirectory(repository);
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

test('the viewer page renders the API description', async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  context.setDefaultTimeout(actionTimeoutMs);
  const page = await context.newPage();
  const elsewhere = [];
  const pageErrors = [];
  // Anything but the page's own server is refused and remembered.
  await page.route('**/*', (route) => {
    if (route.request().url().startsWith(site.url)) return route.continue();
    elsewhere.push(route.request().url());
    return route.abort();
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));

  await page.goto(`${site.url}docs/`);
  await page.locator('.info .title', { hasText: 'Vemra shop API' }).waitFor();
  const shownPaths = await page.locator('.opblock-summary-path').allInnerTexts();
  const unique = [...new Set(shownPaths.map((text) => text.replace(/\u200b/g, '').trim()))];
  for (const path of endpoints) assert.ok(unique.includes(path), `${path} not shown; shown: ${unique.join(', ')}`);
  // Swagger UI lists the document's own errors (unresolved references, parse errors) in this box.
  assert.equal(
    await page.locator('.errors-wrapper').count(),
    0,
    await page
      .locator('.errors-wrapper')
      .allInnerTexts()
      .then((t) => t.join('\n')),
  );
  // One operation opened: its replies show with their statuses, the cookie it sets and the
  // Russian messages as they are.
  const startPayment = page.locator('#operations-Payments-startPayment');
  await startPayment.locator('.opblock-summary').click();
  const replies = startPayment.locator('.responses-table');
  await replies.waitFor();
  for (const shown of ['200', '400', '500', 'Set-Cookie', 'UUID: ', 'Не удалось получить amount из cookies']) {
    await replies.getByText(shown, { exact: false }).first().waitFor({ state: 'attached' });
  }

  const file = screenshotFile();
  mkdirSync(dirname(file), { recursive: true });
  await page.screenshot({ path: file, fullPage: true });
  assert.deepEqual(pageErrors, [], 'errors on the page');
  assert.deepEqual(elsewhere, [], "requests beyond the page's own server");
  await context.close();
});
