// The help dialog and the focus rules of the frame's modal dialogs in a real browser against the
// real binary, driven from the keyboard: the shortcut list, the update check that asks nobody, the
// about page, and the close dialog holding the focus the same way.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, inEveryLook, screenshots, signIn, WIDE, closeAll, openPage } from './support.mjs';

let app, browser, page;
const bridge = bridgeRecorder({ console: ['error'] });
const { errors, until } = bridge;

const dialog = () => page.getByTestId('help-dialog');
const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName);

before(async () => {
  app = await AppProcess.start();
  ({ browser, page } = await openPage(bridge, { size: WIDE }));
  await signIn(page, app.address, { language: 'en-US' });
});

after(() => closeAll({ browser, app }));

test('Ctrl+/ lists the menus\' shortcuts; the dialog holds the focus and gives it back', async () => {
  const input = page.getByTestId('composer-input');
  await input.click();
  await input.press('Control+/');
  await dialog().waitFor();
  assert.equal(await dialog().getAttribute('data-kind'), 'shortcuts');
  assert.equal(await dialog().locator('h2').textContent(), 'Keyboard shortcuts');
  const groups = await page.getByTestId('shortcut-group').locator('h3').allTextContents();
  assert.deepEqual(groups, ['File', 'Edit', 'View', 'Help']);
  const file = await page.getByTestId('shortcut-group').first().locator('li').allTextContents();
  assert.ok(file.includes('New ChatCtrl+N') && file.includes('Quit KestruneCtrl+Q'), file.join(' | '));
  assert.ok((await page.getByTestId('shortcut-group').last().locator('li').allTextContents()).includes('Keyboard ShortcutsCtrl+/'));
  // Its one control takes the focus, and Tab and Shift+Tab keep it there.
  assert.equal(await focused(), 'help-close');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'help-close');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'help-close');
  // Escape closes it and the composer has the focus again, its text untouched.
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await focused(), 'composer-input');
});

test('the update check says "checking" for 800 ms, then that no update channel exists, asking nobody', async () => {
  const requests = [];
  const onRequest = (r) => requests.push(r.url());
  page.on('request', onRequest);
  // When the dialog appears and when its status changes, as the page sees them.
  await page.evaluate(() => {
    const seen = (window.__updateCheck = {});
    const observer = new MutationObserver(() => {
      const status = document.querySelector('[data-testid=help-update-status]');
      if (status && seen.opened === undefined) seen.opened = performance.now();
      if (status && seen.done === undefined && status.textContent !== 'Checking…') {
        seen.done = performance.now();
        observer.disconnect();
      }
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await page.getByTestId('menu-help').click();
  await page.getByTestId('menuitem-checkUpdates').click();
  await dialog().waitFor();
  const status = page.getByTestId('help-update-status');
  await until('the not-connected text', async () => (await status.textContent()) !== 'Checking…');
  assert.equal(await status.textContent(), "Current version v0.1.0 · automatic updates aren't wired up yet");
  const { opened, done } = await page.evaluate(() => window.__updateCheck);
  // The page's own clock sees the dialog a little late under load; the text never changes early.
  assert.ok(done - opened >= 700, `"Checking…" was shown for ${done - opened} ms`);
  page.off('request', onRequest);
  // Nothing leaves the machine and no command is sent (the page's own assets may load at idle).
  const commandOrOutside = (url) => !url.startsWith(app.origin) || /\/invoke\//.test(url);
  assert.deepEqual(requests.filter(commandOrOutside), []);
  // A press on the backdrop closes it.
  await page.mouse.click(10, 890);
  await dialog().waitFor({ state: 'detached' });
});

test('about shows the product, its version and the platform; the close button closes it', async () => {
  await page.getByTestId('menu-help').click();
  await page.getByTestId('menuitem-aboutZuv').click();
  await dialog().waitFor();
  assert.equal(await dialog().locator('h2').textContent(), 'About Kestrune');
  assert.equal(await page.getByTestId('help-about-version').textContent(), 'Version v0.1.0');
  const platform = await page.evaluate(() => navigator.userAgentData?.platform || navigator.platform || 'unknown');
  assert.equal(await page.getByTestId('help-about-platform').textContent(), `Platform · ${platform}`);
  await page.getByTestId('help-close').click();
  await dialog().waitFor({ state: 'detached' });
});

test('the close dialog takes the focus on Confirm, cycles Tab inside, closes on Escape and gives the focus back', async () => {
  await page.getByTestId('window-close').focus();
  await page.keyboard.press('Enter');
  const close = page.getByTestId('close-dialog');
  await close.waitFor();
  assert.equal(await focused(), 'close-confirm');
  // Tab wraps to the first control that can take it (the tray choice is disabled headless).
  await page.keyboard.press('Tab');
  assert.deepEqual(await page.evaluate(() => [document.activeElement?.getAttribute('type'), document.activeElement?.checked]), ['radio', true]);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'close-confirm');
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[data-testid=close-dialog]')), true);
  }
  await page.keyboard.press('Escape');
  await close.waitFor({ state: 'detached' });
  assert.equal(await focused(), 'window-close');
  assert.equal(bridge.called('window_action').length, 0);
});

test('the help dialogs in both languages and themes at both window sizes', async () => {
  await inEveryLook(page, async ({ language, theme, width, height }) => {
    for (const item of ['shortcuts', 'checkUpdates', 'aboutZuv']) {
      await page.getByTestId('menu-help').click();
      await page.getByTestId(`menuitem-${item}`).click();
      await dialog().waitFor();
      if (item === 'checkUpdates') await until('the check done', async () => (await page.getByTestId('help-update-status').textContent()).includes('0.1.0'));
      const box = await dialog().boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= height, `the ${item} dialog fits ${width}x${height}`);
      if (language === 'zh-CN') {
        const text = (await dialog().textContent()).replace(/Kestrune|Ctrl|Alt|Shift|F11|Git|[A-Za-z]+ x86_64|Linux/g, '');
        assert.doesNotMatch(text, /[A-Za-z]{2,}/, text);
      }
      await page.screenshot({ path: join(screenshots, `help-${item}-${language}-${theme}-${width}.png`) });
      await page.keyboard.press('Escape');
      await dialog().waitFor({ state: 'detached' });
    }
  });
  assert.deepEqual(errors, []);
});
