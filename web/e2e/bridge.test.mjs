// The page in a real browser, served by the real binary: the tokenised first load, the page's
// connection, a command round trip through the page's client, and the refusals a foreign page
// gets.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { launchBrowser } from './browser.mjs';
import { screenshots, closeAll } from './support.mjs';

let app;
let browser;

before(async () => {
  app = await AppProcess.start();
  browser = await launchBrowser();
});

after(() => closeAll({ browser, app }));

test('the tokenised address loads the page, which connects and calls a command', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  const response = await page.goto(app.address);
  assert.equal(response.status(), 200);
  // The token left the address once the cookie was set.
  assert.equal(page.url(), `${app.origin}/`);
  const csp = response.headers()['content-security-policy'];
  assert.match(csp, /^default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; script-src 'self'( 'sha256-|;|$)/);
  assert.doesNotMatch(/script-src ([^;]*)/.exec(csp)[1], /unsafe/);

  // The page connected: the lock gate asked the native side and shows the set-up form.
  await page.locator('[data-testid=lock-screen][data-mode=setup]').waitFor({ timeout: 15000 });

  // Commands through the page's own client (cookie auth, 202 form, reply on the event stream).
  const results = await page.evaluate(async () => {
    const call = async (name, args) => {
      const id = `e2e-${Math.random()}`;
      const key = `page-${Math.random().toString(16).slice(2)}`;
      const stream = new EventSource(`/events?stream=${key}`);
      await new Promise((r) => (stream.onopen = r));
      const reply = new Promise((resolve) => {
        stream.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.event === 'bridge-reply' && m.payload.id === id) resolve(m.payload);
        };
      });
      const res = await fetch(`/invoke/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kestrune-Call': id, 'X-Kestrune-Stream': key },
        body: JSON.stringify(args),
      });
      const payload = await reply;
      stream.close();
      return { status: res.status, payload };
    };
    return {
      version: await call('plugin:app|version', {}),
      mode: await call('set_window_mode', { mode: 'login' }),
      bad: await call('set_window_mode', { mode: 'Main' }),
      missing: await call('no_such_command', {}),
      acl: await call('plugin:window|show', {}),
      link: await call('plugin:shell|open', { path: 'javascript:alert(1)' }),
    };
  });
  assert.deepEqual(results.mode.payload, { id: results.mode.payload.id, ok: true, value: null });
  assert.equal(results.mode.status, 202);
  assert.equal(results.version.payload.value, '0.1.0');
  assert.equal(results.bad.payload.error, 'invalid window mode');
  assert.equal(results.missing.payload.error, 'Command no_such_command not found');
  assert.equal(results.acl.payload.error, 'Command plugin:window|show not allowed by ACL');
  assert.equal(results.link.payload.error, 'Not allowed to open javascript:alert(1)');

  await page.screenshot({ path: join(screenshots, 'connected.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a page of another origin cannot call commands, even with the cookie', async () => {
  // A foreign page on the same host but another port: same site, so the browser sends the
  // SameSite=Strict cookie along; the bridge must refuse it by its Origin.
  const foreign = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>foreign</title><p>foreign page</p>');
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  foreign.unref();
  const foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;
  const page = await browser.context.newPage();
  await page.goto(`${foreignOrigin}/`);
  const answered = page.waitForResponse((r) => r.url().includes('/invoke/quit_app'));
  await page.evaluate(async (origin) => {
    try {
      await fetch(`${origin}/invoke/quit_app`, { method: 'POST', body: '{}', mode: 'no-cors', credentials: 'include' });
    } catch {
      // the answer is opaque to the page either way
    }
  }, app.origin);
  const response = await answered;
  assert.equal(response.status(), 403);
  // Nothing ran: the application is still there.
  const still = await fetch(`${app.origin}/invoke/plugin:app%7Cname`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${app.token}` },
    body: '{}',
  });
  assert.equal(await still.json(), 'Kestrune');
  await page.close();
  foreign.closeAllConnections();
  await new Promise((r) => foreign.close(r));
});

test('without the cookie the page and its stream are refused', async () => {
  const page = await browser.context.newPage();
  await browser.context.clearCookies();
  const response = await page.goto(`${app.origin}/`);
  assert.equal(response.status(), 401);
  // A person reading the refusal learns where the right address is, in both languages.
  await page.getByText('Open the address Kestrune printed').waitFor();
  await page.getByText('请通过 Kestrune 给出的地址打开').waitFor();
  assert.equal(await page.locator('body').evaluate((b, token) => b.textContent.includes(token), app.token), false);
  await page.setViewportSize({ width: 900, height: 700 });
  await page.screenshot({ path: join(screenshots, 'bridge-needs-token.png') });
  await page.close();
});

test('a client that keeps its connection for the next call never sends it on one the bridge is closing', async () => {
  // Node's fetch keeps idle connections for seconds; the bridge closes an idle one after a second.
  // Calls spaced around that second would meet a connection closing under them ("other side
  // closed") unless the answers say how long the bridge keeps it.
  const call = async () => {
    const res = await fetch(`${app.origin}/invoke/has_local_pin`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${app.token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    assert.equal(res.status, 200);
    await res.json();
    return res;
  };
  const first = await call();
  assert.equal(first.headers.get('keep-alive'), 'timeout=1');
  for (const pause of [990, 995, 1000, 1002, 1005, 1010, 998, 1001]) {
    await new Promise((r) => setTimeout(r, pause));
    await call();
  }
});
