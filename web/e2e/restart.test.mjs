// Kestrune restarted under an open page, in a real browser against the real binary: the page
// says within seconds that its access ended and how to get back; Kestrune itself starts locked
// (every command but the lock screen's refused) and the tab used before shows the lock screen at
// the new address, not the main window; the draft typed before the restart is still there after
// the PIN. The lock screen's language list and the set-up form's entries are checked on the way.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess, newDataRoot } from './app-process.mjs';
import { assertCleanExit, bridgeRecorder, invokeNative, screenshotter, setPin, WIDE, closeAll, openPage } from './support.mjs';

let app, browser, page, root, session;
// The old page's requests fail while Kestrune stops (a call whose reply stream just closed: 400),
// while it is down, and after it restarted (401); the browser logs each failure.
const bridge = bridgeRecorder({
  console: ['error'],
  expected: (text) => /status of 40[01]|ERR_CONNECTION_REFUSED/.test(text),
});
const { errors, until } = bridge;
const shot = screenshotter('restart', () => page);
const PIN = '8642';

const LANGUAGE_NAMES = ['简体中文', 'English (US)', '繁體中文', 'English (UK)', '日本語', '한국어', 'Deutsch', 'Français', 'Español', 'Italiano', 'Português'];

before(async () => {
  root = newDataRoot('kestrune-restart-');
  const workspace = join(root, 'workspace');
  mkdirSync(workspace, { recursive: true });
  app = await AppProcess.start({ root });
  const ws = await invokeNative(app, 'register_workspace', { rootPath: workspace });
  session = await invokeNative(app, 'create_session', { input: { title: 'Restart notes', workspace_id: ws.id } });
  ({ browser, page } = await openPage(bridge, { size: WIDE }));
  await page.addInitScript(() => {
    if (localStorage.getItem('kestrune.locale') === null) localStorage.setItem('kestrune.locale', 'en-US');
    // Notes whether the main window shows at any moment of this load, however briefly.
    new MutationObserver(() => {
      if (document.querySelector('[data-testid=main-layout]')) window.__mainSeen = true;
    }).observe(document, { childList: true, subtree: true });
  });
});

after(() => closeAll({ browser, app, folders: [root], errors }));

/** Stops Kestrune and starts it again on the same data and port (the page keeps its storage). */
async function restart() {
  const port = app.port;
  const exit = await app.stop();
  assertCleanExit(exit, app);
  app = await AppProcess.start({ root, port });
}

async function openSession() {
  await page.keyboard.press('Control+p');
  await page.getByTestId('palette-input').fill('Restart notes');
  await page.keyboard.press('Enter');
  await page.locator(`[data-testid=session-view][data-session-id="${session.id}"]`).waitFor();
}

const composer = () => page.getByTestId('composer-input');

async function unlock() {
  await page.getByTestId('account').fill('tester');
  await page.getByTestId('pin').fill(PIN);
  await page.getByTestId('lock-submit').click();
  await page.getByTestId('main-layout').waitFor({ timeout: 20000 });
}

test('the set-up form makes the account with its PIN; no entry skips the PIN silently', async () => {
  await page.goto(app.address);
  await page.locator('[data-testid=lock-screen][data-mode=setup]').waitFor();
  assert.equal(await page.getByTestId('create-account').count(), 0, 'no "Create account" that would enter without the PIN');
  assert.equal(await page.getByTestId('continue-guest').count(), 1);
  await setPin(page, app.address, { account: 'tester', pin: PIN });
  await page.getByTestId('main-layout').waitFor({ timeout: 20000 });
  assert.equal(await invokeNative(app, 'has_local_pin'), true);
});

test("a restart ends the open page's access within seconds and says how to get back", async () => {
  await openSession();
  await composer().fill('half a thought typed before the restart');
  await restart();
  const bar = page.locator('[data-testid=connection-bar][data-state=ended]');
  await bar.waitFor({ timeout: 20000 });
  const text = await bar.textContent();
  assert.match(text, /Kestrune was restarted/);
  assert.ok(text.includes(`${app.origin}/?token=…`), text);
  assert.equal(await page.locator('[data-testid=connection-bar] .connection-spinner').count(), 0, 'no endless spinner');
  await shot('ended-en-1440');
});

test("the restarted Kestrune refuses everything but the lock screen's commands", async () => {
  for (const name of ['list_sessions', 'get_user_config', 'clear_local_pin']) {
    await assert.rejects(invokeNative(app, name), (e) => e.message === `${name}: {"error":"locked","failure":{"code":"app_locked","values":{}}}`);
  }
  assert.equal(await invokeNative(app, 'has_local_pin'), true);
});

test('the new address in the same tab shows the lock screen, and the draft is back after the PIN', async () => {
  await page.goto(app.address);
  await page.locator('[data-testid=lock-screen][data-mode=unlock]').waitFor({ timeout: 20000 });
  assert.equal(await page.evaluate(() => window.__mainSeen === true), false, 'the main window never showed');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kestrune.gateUnlocked')), null);
  await shot('lock-en-1440');

  // The language list: each language in its own name, the current one marked.
  await page.getByTestId('login-settings-button').click();
  const names = await page.getByTestId('login-language').allTextContents();
  assert.deepEqual(names, LANGUAGE_NAMES);
  assert.equal(await page.locator('[role=option][aria-selected=true]').textContent(), 'English (US)');
  await shot('languages-en-1440');
  await page.locator('[data-testid=login-language][data-language=de]').click();
  await until('German', async () => (await page.getByTestId('lock-submit').textContent()) !== 'Unlock Kestrune');
  assert.equal(await page.locator('[role=option][aria-selected=true]').textContent(), 'Deutsch');
  await page.locator('[data-testid=login-language][data-language=en-US]').click();
  await page.getByTestId('login-settings-button').click();

  await unlock();
  await openSession();
  assert.equal(await composer().inputValue(), 'half a thought typed before the restart');
});

test('the same in Chinese in a small window', async () => {
  await page.setViewportSize({ width: 900, height: 700 });
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 20000 });
  await openSession();
  assert.equal(await composer().inputValue(), 'half a thought typed before the restart', 'a reload keeps the draft');
  await composer().fill('重启之前写下的草稿');
  await restart();
  const bar = page.locator('[data-testid=connection-bar][data-state=ended]');
  await bar.waitFor({ timeout: 20000 });
  assert.match(await bar.textContent(), /Kestrune 已重新启动/);
  assert.doesNotMatch((await bar.textContent()).replace(/Kestrune|http:\/\/[\w.:/?=…]+/g, ''), /[A-Za-z]/, 'no English word');
  await shot('ended-zh-900');

  await page.goto(app.address);
  await page.locator('[data-testid=lock-screen][data-mode=unlock]').waitFor({ timeout: 20000 });
  assert.equal(await page.evaluate(() => window.__mainSeen === true), false, 'the main window never showed');
  await page.getByTestId('login-settings-button').click();
  assert.equal(await page.locator('[role=option][aria-selected=true]').textContent(), '简体中文');
  await shot('lock-zh-900');
  await page.getByTestId('login-settings-button').click();
  await unlock();
  await openSession();
  assert.equal(await composer().inputValue(), '重启之前写下的草稿');
  await shot('draft-zh-900');
});
