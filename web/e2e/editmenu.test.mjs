// The interface's own context menu in a real browser against the real binary: the browser's menu
// is never shown, editable fields get Cut, Copy, Paste and Select All as their state allows, the
// inspector offers Copy of the page's selection, the terminal keeps its own menu, and the menu stays
// inside the window.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { launchBrowser } from './browser.mjs';
import { bridgeRecorder, inEveryLook, logOut, resizeWindow, screenshots, signIn, closeAll } from './support.mjs';

let app, browser, page;
const bridge = bridgeRecorder({ console: ['error'] });
const { errors, until } = bridge;

const menu = () => page.getByTestId('edit-menu');
const enabled = async () => {
  const out = {};
  for (const item of ['cut', 'copy', 'paste', 'select-all']) {
    const button = page.getByTestId(`edit-menu-${item}`);
    out[item] = (await button.count()) === 0 ? 'absent' : (await button.isDisabled()) ? 'off' : 'on';
  }
  return out;
};
const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
const setClipboard = (text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);
const select = (locator, start, end) => locator.evaluate((el, [s, e]) => el.setSelectionRange(s, e), [start, end]);

before(async () => {
  app = await AppProcess.start();
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  page = bridge.watch(await browser.context.newPage());
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, app.address, { language: 'en-US' });
});

after(() => closeAll({ browser, app }));

test('a text field offers Cut and Copy with a selection, Paste and Select All; each acts on the field', async () => {
  const input = page.getByTestId('composer-input');
  await input.fill('hello world');
  await select(input, 0, 5);
  // On the selected word, as a person would (a right-click beside a selection moves the caret).
  const onWord = { x: 20, y: 10 };
  await input.click({ button: 'right', position: onWord });
  await menu().waitFor();
  assert.deepEqual(await enabled(), { cut: 'on', copy: 'on', paste: 'on', 'select-all': 'on' });
  await page.screenshot({ path: join(screenshots, 'edit-menu-en-light-1440.png') });
  await page.getByTestId('edit-menu-cut').click();
  await menu().waitFor({ state: 'detached' });
  // The text leaves the field once the clipboard has it, which takes a moment.
  await until('the text cut', async () => (await input.inputValue()) === ' world');
  assert.equal(await clipboard(), 'hello');

  // Nothing selected: no Cut or Copy; Paste inserts at the caret (after the text) as typed text.
  const box = await input.boundingBox();
  await input.click({ button: 'right', position: { x: box.width - 60, y: 10 } });
  await menu().waitFor();
  assert.deepEqual(await enabled(), { cut: 'off', copy: 'off', paste: 'on', 'select-all': 'on' });
  await setClipboard(' again');
  await page.getByTestId('edit-menu-paste').click();
  await until('the text pasted', async () => (await input.inputValue()) === ' world again');

  await input.click({ button: 'right', position: onWord });
  await page.getByTestId('edit-menu-select-all').click();
  assert.deepEqual(await input.evaluate((el) => [el.selectionStart, el.selectionEnd]), [0, ' world again'.length]);
  await input.click({ button: 'right', position: onWord });
  await page.getByTestId('edit-menu-copy').click();
  await until('the text copied', async () => (await clipboard()) === ' world again');
  assert.equal(await input.inputValue(), ' world again');
});

test('a read-only field offers Copy with a selection and Select All, never Cut or Paste', async () => {
  await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector-tab-browser').click();
  const address = page.getByTestId('browser-address');
  await address.fill('https://example.org/');
  await address.evaluate((el) => (el.readOnly = true));
  await select(address, 0, 5);
  await address.click({ button: 'right', position: { x: 14, y: 8 } });
  await menu().waitFor();
  assert.deepEqual(await enabled(), { cut: 'off', copy: 'on', paste: 'off', 'select-all': 'on' });
  await page.keyboard.press('Escape');
  await menu().waitFor({ state: 'detached' });
  assert.equal(await address.inputValue(), 'https://example.org/');

  await address.evaluate((el) => (el.readOnly = false));
});

test('elsewhere in the inspector only Copy, for the page selection; the terminal keeps its own menu', async () => {
  const toolbar = page.locator('.inspector-tabs');
  await page.evaluate(() => window.getSelection()?.removeAllRanges());
  await toolbar.click({ button: 'right', position: { x: 4, y: 4 } });
  await menu().waitFor();
  assert.deepEqual(await enabled(), { cut: 'absent', copy: 'off', paste: 'absent', 'select-all': 'absent' });
  await page.keyboard.press('Escape');
  await page.evaluate(() => {
    const tab = document.querySelector('[data-testid=inspector-tab-files]');
    window.getSelection()?.selectAllChildren(tab);
  });
  const selected = await page.evaluate(() => window.getSelection()?.toString());
  await page.getByTestId('inspector-tab-files').click({ button: 'right' });
  await menu().waitFor();
  assert.deepEqual(await enabled(), { cut: 'absent', copy: 'on', paste: 'absent', 'select-all': 'absent' });
  await page.getByTestId('edit-menu-copy').click();
  assert.equal(await clipboard(), selected);

  await page.getByTestId('inspector-tab-terminal').click();
  await page.getByTestId('terminal-screen').click({ button: 'right' });
  await page.getByTestId('terminal-menu').waitFor();
  assert.equal(await menu().count(), 0);
  await page.keyboard.press('Escape');
  await page.getByTestId('inspector-close').click();
});

test('outside fields and the inspector nothing opens, and the browser\'s own menu is suppressed', async () => {
  await page.evaluate(() => window.addEventListener('contextmenu', (e) => (window.__menuSuppressed = e.defaultPrevented)));
  const view = await page.getByTestId('main-view').boundingBox();
  await page.mouse.click(view.x + 40, view.y + 40, { button: 'right' });
  assert.equal(await page.evaluate(() => window.__menuSuppressed), true);
  assert.equal(await menu().count(), 0);
});

test('the menu stays 4 px inside the window and closes on a press outside, scrolling, resizing and blur', async () => {
  for (const [width, height] of [[1440, 900], [900, 700]]) {
    // Measured once the layout has its form for this width, so the press lands on the field.
    await resizeWindow(page, { width, height });
    const input = page.getByTestId('composer-input');
    const box = await input.boundingBox();
    // At the field's bottom right corner, close to the window's.
    await page.mouse.click(box.x + box.width - 2, box.y + box.height - 2, { button: 'right' });
    await menu().waitFor();
    const m = await menu().boundingBox();
    assert.ok(m.x >= 4 && m.y >= 4 && m.x + m.width <= width - 4 + 0.5 && m.y + m.height <= height - 4 + 0.5, JSON.stringify({ m, width, height }));
    await page.screenshot({ path: join(screenshots, `edit-menu-edge-${width}.png`) });
    await page.mouse.click(20, 20);
    await menu().waitFor({ state: 'detached' });
  }
  // A resize event comes a frame after the change it reports: one for the size the menu was
  // placed for leaves it open, and its items still act.
  const input = page.getByTestId('composer-input');
  await input.fill('late resize');
  await input.click({ button: 'right' });
  await menu().waitFor();
  await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  await page.getByTestId('edit-menu-select-all').click();
  await menu().waitFor({ state: 'detached' });
  assert.equal(await input.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd)), 'late resize');
  for (const closeIt of [
    () => page.evaluate(() => window.dispatchEvent(new Event('scroll'))),
    () => page.setViewportSize({ width: 1400, height: 880 }),
    () => page.evaluate(() => window.dispatchEvent(new Event('blur'))),
  ]) {
    await input.click({ button: 'right' });
    await menu().waitFor();
    await closeIt();
    await menu().waitFor({ state: 'detached' });
  }
  await resizeWindow(page, { width: 1440, height: 900 });
});

test('the menu in both languages and themes', async () => {
  await inEveryLook(page, async ({ language, theme, width }) => {
    const input = page.getByTestId('composer-input');
    await input.fill('一段文字 some text');
    await select(input, 0, 4);
    await input.click({ button: 'right', position: { x: 30, y: 10 } });
    await menu().waitFor();
    const labels = await menu().locator('button').allTextContents();
    assert.deepEqual(labels, language === 'zh-CN' ? ['剪切', '复制', '粘贴', '全选'] : ['Cut', 'Copy', 'Paste', 'Select All']);
    await page.screenshot({ path: join(screenshots, `edit-menu-${language}-${theme}-${width}.png`) });
    await page.keyboard.press('Escape');
    await menu().waitFor({ state: 'detached' });
  });
  assert.deepEqual(errors, []);
});

test('on the lock screen the menu serves too, and a PIN is never cut or copied', async () => {
  await logOut(page);
  const pin = page.getByTestId('pin');
  await pin.waitFor();
  await pin.fill('2468');
  await select(pin, 0, 4);
  await pin.click({ button: 'right', position: { x: 14, y: 8 } });
  await menu().waitFor();
  assert.deepEqual(await enabled(), { cut: 'off', copy: 'off', paste: 'on', 'select-all': 'on' });
  await page.keyboard.press('Escape');
  await menu().waitFor({ state: 'detached' });
  assert.equal(await pin.inputValue(), '2468');
});
