// The storefront example in a real browser: the page is served from one origin and calls the API on
// another, so Chromium sends real CORS preflights for the JSON posts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, newPage } from './support/chromium.mjs';
import { screenshotPath, startApi } from './support/programs.mjs';
import { serveDirectory } from './support/static_server.mjs';

const storefrontDir = fileURLToPath(new URL('../../examples/storefront/', import.meta.url));

// Waits until the result element has left "pending" and returns its state and text.
async function outcome(page, id) {
  const element = page.locator(`#${id}`);
  await page.waitForFunction((e) => !['idle', 'pending'].includes(e.dataset.state), await element.elementHandle());
  return { state: await element.getAttribute('data-state'), text: await element.textContent() };
}

async function submitAccount(page, form, email, password) {
  await page.fill(`#${form}-email`, email);
  await page.fill(`#${form}-password`, password);
  await page.click(`#${form}-submit`);
  return outcome(page, `${form}-result`);
}

test('storefront on another origin registers, logs in and lists accounts; X-Requested-With is refused', async (t) => {
  const api = await startApi();
  t.after(() => api.stop());
  const site = await serveDirectory(storefrontDir);
  t.after(() => site.close());
  const browser = await launchChromium();
  t.after(() => browser.close());
  const { page } = await newPage(browser);
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));

  // localhost against 127.0.0.1, and another port: a different origin, and a different host.
  const pageUrl = `http://localhost:${site.port}/?api=http://127.0.0.1:${api.port}`;
  await page.goto(pageUrl);
  assert.equal(await page.inputValue('#api-base'), `http://127.0.0.1:${api.port}`);

  const shopper = 'shopper@example.test';
  // Markup in an e-mail must come back as text, never as elements.
  const marked = '<b id="injected">bold</b>@example.test';

  try {
    assert.deepEqual(await submitAccount(page, 'register', shopper, 's3cret!'), {
      state: 'ok',
      text: `201 Пользователь успешно зарегистрирован (${shopper})`,
    });
    assert.equal((await submitAccount(page, 'register', marked, 'other')).state, 'ok');
    assert.deepEqual(await submitAccount(page, 'register', shopper, 'again'), {
      state: 'error',
      text: '500 Ошибка записи в базу данных',
    });

    assert.deepEqual(await submitAccount(page, 'login', shopper, 's3cret!'), {
      state: 'ok',
      text: `200 Вход успешен (${shopper})`,
    });
    assert.deepEqual(await submitAccount(page, 'login', shopper, 'wrong'), {
      state: 'error',
      text: '401 Неверные учетные данные',
    });

    await page.click('#users-refresh');
    assert.deepEqual(await outcome(page, 'users-result'), { state: 'ok', text: '2 account(s)' });
    const cells = await page.locator('#users-table tbody tr').evaluateAll((rows) =>
      rows.map((row) => [...row.cells].map((cell) => cell.textContent)),
    );
    assert.deepEqual(cells.map(([, email]) => email).sort(), [marked, shopper].sort());
    assert.ok(cells.every(([id]) => /^[1-9][0-9]*$/.test(id)), `ids: ${JSON.stringify(cells)}`);
    assert.equal(await page.locator('#injected').count(), 0);

    await page.click('#xrw-check');
    const refused = await outcome(page, 'xrw-result');
    assert.equal(refused.state, 'refused', refused.text);
    assert.match(refused.text, /TypeError/);
  } finally {
    await page.screenshot({ path: screenshotPath('storefront.png'), fullPage: true });
  }

  // The handlers log every request that reaches them; preflights are answered before any handler.
  // One GET (the listing) got through: the request with X-Requested-With never left the browser.
  const methods = [...api.stderr().matchAll(/Received request with method: (\S+)/g)].map((m) => m[1]);
  assert.deepEqual(methods, ['POST', 'POST', 'POST', 'POST', 'POST', 'GET'], api.output());
  assert.deepEqual(pageErrors, []);
});
