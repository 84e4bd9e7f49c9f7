// A purchase in a real browser: the storefront starts a payment through /api/pay, the payment page of
// vemra-payments takes the press of its Pay button, and /api/check_pay then answers "OK".
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, newPage } from './support/chromium.mjs';
import { screenshotPath, startApi, startPaymentService } from './support/programs.mjs';
import { serveDirectory } from './support/static_server.mjs';

const storefrontDir = fileURLToPath(new URL('../../examples/storefront/', import.meta.url));

// The storefront opens the payment endpoints in a new tab; returns that tab's text once loaded.
async function openedTabText(context, page, button) {
  const [tab] = await Promise.all([context.waitForEvent('page'), page.click(button)]);
  await tab.waitForLoadState();
  const text = await tab.locator('body').innerText();
  return { tab, text };
}

test('a payment started from the storefront is paid on the payment page and checked OK', async (t) => {
  const payments = await startPaymentService();
  t.after(() => payments.stop());
  const api = await startApi();
  t.after(() => api.stop());
  const site = await serveDirectory(storefrontDir);
  t.after(() => site.close());
  const browser = await launchChromium();
  t.after(() => browser.close());
  const { context, page } = await newPage(browser);

  // The page and the API share the host name localhost on different ports: two origins, but one
  // cookie jar, so the page's totalPrice reaches the API and the API's uuid comes back to it.
  await page.goto(`http://localhost:${site.port}/?api=http://localhost:${api.port}`);
  assert.equal(await page.isHidden('#pay-host-warning'), true);
  await page.fill('#amount', '1500');

  const started = await openedTabText(context, page, '#pay-start');
  const reply = /^UUID: ([0-9a-f-]{36})\nURL: (\S+)$/.exec(started.text);
  assert.ok(reply, `the /api/pay reply: ${JSON.stringify(started.text)}\n${api.output()}`);
  const [, paymentId, paymentUrl] = reply;
  const cookies = await context.cookies(`http://localhost:${api.port}/api/check_pay`);
  assert.equal(cookies.find((c) => c.name === 'uuid')?.value, paymentId);

  const unpaid = await openedTabText(context, page, '#pay-check');
  assert.equal(unpaid.text, 'GTHO');

  const paymentPage = started.tab;
  await paymentPage.goto(paymentUrl);
  await paymentPage.getByText('Amount: 1500').waitFor();
  await paymentPage.screenshot({ path: screenshotPath('payment.png'), fullPage: true });

  await Promise.all([paymentPage.waitForURL(paymentUrl), paymentPage.getByRole('button', { name: 'Pay' }).click()]);
  await paymentPage.locator('#state').getByText('Paid.').waitFor();
  await paymentPage.screenshot({ path: screenshotPath('payment-paid.png'), fullPage: true });

  const paid = await openedTabText(context, page, '#pay-check');
  assert.equal(paid.text, 'OK', api.output());
});
