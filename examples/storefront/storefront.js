// Vemra storefront: calls the Vemra API on another origin with fetch.
//
// register and login send a JSON body with Content-Type application/json, which is not a "simple"
// content type, so the browser asks the API first with a preflight (OPTIONS); the API allows it. The
// user listing is a plain GET. Everything received is put into the page as text only (textContent),
// never as markup.
'use strict';

const apiInput = document.getElementById('api-base');

// The API's address comes from ?api=..., else from the field (default http://localhost:8081).
const requestedApi = new URLSearchParams(window.location.search).get('api');
if (requestedApi) apiInput.value = requestedApi;
document.getElementById('page-origin').textContent = window.location.origin;

function apiUrl(path) {
  return apiInput.value.trim().replace(/\/+$/, '') + path;
}

// Shows one outcome: state is "pending", "ok", "error" or "refused" (the browser did not let the
// request through, or the API could not be reached).
function show(id, state, text) {
  const element = document.getElementById(id);
  element.dataset.state = state;
  element.textContent = text;
}

// fetch rejects with a TypeError when the browser refuses a cross-origin request (a failed preflight,
// a missing Access-Control-Allow-Origin) and when the API cannot be reached; the page cannot tell
// the two apart, by design of the browser.
function refusal(error) {
  return `refused by the browser or unreachable (${error.name}: ${error.message})`;
}

// register and login answer {"email","message"} on success and a plain-text message on failure.
function describeAccountReply(status, body) {
  try {
    const reply = JSON.parse(body);
    if (reply && typeof reply.message === 'string') return `${status} ${reply.message} (${reply.email})`;
  } catch (_) {
    // not JSON: an error reply, whose body is the message itself
  }
  return `${status} ${body.trim()}`;
}

async function sendAccount(path, emailId, passwordId, resultId) {
  show(resultId, 'pending', '…');
  const record = {
    email: document.getElementById(emailId).value,
    password: document.getElementById(passwordId).value,
  };
  try {
    const reply = await fetch(apiUrl(path), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(record),
    });
    const body = await reply.text();
    show(resultId, reply.ok ? 'ok' : 'error', describeAccountReply(reply.status, body));
  } catch (error) {
    show(resultId, 'refused', refusal(error));
  }
}

function fillUsers(users) {
  const rows = document.querySelector('#users-table tbody');
  rows.replaceChildren();
  for (const user of users) {
    const row = rows.insertRow();
    row.insertCell().textContent = String(user.id);
    row.insertCell().textContent = String(user.email);
  }
}

async function listUsers() {
  show('users-result', 'pending', '…');
  try {
    const reply = await fetch(apiUrl('/api/users'));
    const body = await reply.text();
    if (!reply.ok) {
      show('users-result', 'error', `${reply.status} ${body.trim()}`);
      return;
    }
    // An empty table is listed as null.
    const users = JSON.parse(body) ?? [];
    fillUsers(users);
    show('users-result', 'ok', `${users.length} account(s)`);
  } catch (error) {
    show('users-result', 'refused', refusal(error));
  }
}

// The API allows no request header beyond Content-Type and the always-allowed ones; a request with
// X-Requested-With is refused at its preflight and never reaches the API.
async function checkRefusedHeader() {
  show('xrw-result', 'pending', '…');
  try {
    const reply = await fetch(apiUrl('/api/users'), { headers: { 'X-Requested-With': 'XMLHttpRequest' } });
    show('xrw-result', 'ok', `allowed: ${reply.status}`);
  } catch (error) {
    show('xrw-result', 'refused', refusal(error));
  }
}

// The payment endpoints work on cookies of the API's host. The page sets totalPrice for its own host
// and opens the API in a new tab: when both share a host name (cookies ignore ports), the browser
// sends the cookie there, and keeps the uuid cookie that /api/pay sets for /api/check_pay.
function warnOnOtherHost() {
  const warning = document.getElementById('pay-host-warning');
  let apiHost = '';
  try {
    apiHost = new URL(apiUrl('/')).hostname;
  } catch (_) {
    // an unreadable address: the calls will fail and say so
  }
  warning.hidden = apiHost === window.location.hostname;
  warning.textContent = warning.hidden
    ? ''
    : `The API is on ${apiHost}, this page on ${window.location.hostname}: the cookies of this page do not reach it.`;
}

function startPayment() {
  const amount = document.getElementById('amount').value.trim();
  document.cookie = `totalPrice=${encodeURIComponent(amount)}; path=/; SameSite=Lax`;
  window.open(apiUrl('/api/pay'), '_blank');
}

function checkPayment() {
  window.open(apiUrl('/api/check_pay'), '_blank');
}

document.getElementById('register-form').addEventListener('submit', (event) => {
  event.preventDefault();
  sendAccount('/api/register', 'register-email', 'register-password', 'register-result');
});
document.getElementById('login-form').addEventListener('submit', (event) => {
  event.preventDefault();
  sendAccount('/api/login', 'login-email', 'login-password', 'login-result');
});
document.getElementById('users-refresh').addEventListener('click', listUsers);
document.getElementById('xrw-check').addEventListener('click', checkRefusedHeader);
document.getElementById('pay-form').addEventListener('submit', (event) => {
  event.preventDefault();
  startPayment();
});
document.getElementById('pay-check').addEventListener('click', checkPayment);
apiInput.addEventListener('input', warnOnOtherHost);
warnOnOtherHost();
