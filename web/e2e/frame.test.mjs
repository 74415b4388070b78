// The interface frame in a real browser against the real binary: the lock gate, the start-up
// calls of the main layout, language and theme switching, the stored keys and the close dialog.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, call, screenshots, chooseLanguage, chooseTheme, logOut, closeAll, openPage, resizeWindow, until as waitFor } from './support.mjs';

let app, browser, page;
const bridge = bridgeRecorder({ console: ['error'] });
const { errors, called, waitForCall } = bridge;

before(async () => {
  app = await AppProcess.start();
  ({ browser, page } = await openPage(bridge));
});

after(() => closeAll({ browser, app }));

const until = (check) => bridge.until('the condition', check, 10000, { intervalMs: 25 });
const rootState = () =>
  page.evaluate(() => ({
    lang: document.documentElement.lang,
    dark: document.documentElement.classList.contains('dark'),
    accent: document.documentElement.dataset.accent,
    build: document.documentElement.dataset.buildHash,
    theme: localStorage.getItem('kestrune.theme'),
    locale: localStorage.getItem('kestrune.locale'),
    migrated: localStorage.getItem('kestrune.storage.migration.v1'),
  }));

test('first start shows the Chinese set-up form and sets a PIN', async () => {
  await page.goto(app.address);
  const form = page.locator('[data-testid=lock-screen][data-mode=setup]');
  await form.waitFor({ timeout: 15000 });
  const state = await rootState();
  assert.equal(state.lang, 'zh-CN');
  assert.equal(state.dark, false);
  assert.equal(state.accent, 'blue');
  assert.equal(state.build, 'ui-panel-2026.08.04');
  assert.equal(state.migrated, 'complete');
  assert.equal(await page.getByTestId('account').getAttribute('placeholder'), '用户名/邮箱/手机号');
  await waitForCall('has_local_pin');
  await waitForCall('get_user_config');
  await waitForCall('set_window_mode', (c) => JSON.parse(c.body).mode === 'login');

  // The login settings popover lists the languages, each in its own name, and offers the other theme.
  await page.getByTestId('login-settings-button').click();
  assert.deepEqual(await page.getByTestId('login-language').allTextContents(), [
    '简体中文', 'English (US)', '繁體中文', 'English (UK)', '日本語', '한국어', 'Deutsch', 'Français', 'Español', 'Italiano', 'Português',
  ]);
  assert.equal(await page.locator('[data-testid=login-languages] [aria-selected=true]').textContent(), '简体中文');
  assert.equal(await page.getByTestId('toggle-theme').textContent(), '深色');
  await page.getByTestId('login-settings-button').click();
  await page.getByTestId('login-settings').waitFor({ state: 'detached' });

  await page.getByTestId('account').fill('  alice  ');
  await page.getByTestId('pin').fill('123');
  assert.equal(await page.getByTestId('lock-submit').isDisabled(), true);
  // The field says why the button is still disabled, and why a letter did not appear.
  assert.equal(await page.getByTestId('pin-hint').textContent(), 'PIN 为 4-8 位数字（已输入 3 位）');
  await page.getByTestId('pin').fill('12a34567890');
  assert.equal(await page.getByTestId('pin').inputValue(), '12345678');
  assert.equal(await page.getByTestId('pin-hint').textContent(), 'PIN 只能包含数字');
  await page.getByTestId('pin').fill('2468');
  await page.screenshot({ path: join(screenshots, 'lock-setup-zh.png') });
  await page.getByTestId('lock-submit').click();

  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  const set = called('set_local_pin')[0];
  // SHA-256 of ":2468" with the empty salt.
  assert.equal(JSON.parse(set.body).salt, '');
  assert.match(JSON.parse(set.body).hash, /^[0-9a-f]{64}$/);
  const expected = await page.evaluate(async () => {
    const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(':2468'));
    return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
  });
  assert.equal(JSON.parse(set.body).hash, expected);
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.gate.account')), 'alice');
});

test('the main layout makes its start-up calls and shows a tool page', async () => {
  for (const name of ['frontend_listeners_ready', 'get_startup_health', 'get_close_preference', 'refresh_tray_menu', 'get_tray_status']) {
    await waitForCall(name);
  }
  await waitForCall('set_window_mode', (c) => JSON.parse(c.body).mode === 'main');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.kestruneSignedIn), 'true');
  await page.getByTestId('nav-automation').click();
  await page.getByTestId('automation-card').filter({ hasText: '自动化暂不可用' }).waitFor();
  assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'automation');
  assert.equal(await page.evaluate(() => localStorage.getItem('bottom.dock.collapsed')), 'true');
  await page.screenshot({ path: join(screenshots, 'main-zh-light.png') });
});

test('switching language and theme takes effect at once and is stored', async () => {
  await chooseLanguage(page, 'en-US');
  await page.getByTestId('nav-models').filter({ hasText: 'Models' }).waitFor();
  // The animated change belongs to the appearance section of the settings window.
  await page.getByTestId('nav-settings').click();
  await page.getByTestId('settings-nav-appearance').click();
  await page.getByTestId('theme-dark').click();
  // The theme change may run as a view transition: wait for the class.
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  let state = await rootState();
  assert.equal(state.lang, 'en-US');
  assert.equal(state.locale, 'en-US');
  assert.equal(state.dark, true);
  assert.equal(state.theme, 'dark');
  const colours = await page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    return { bg: s.getPropertyValue('--background').trim(), primary: s.getPropertyValue('--primary').trim() };
  });
  assert.deepEqual(colours, { bg: '#121215', primary: '#f4f4f5' });
  // The switch animates through a view transition: shoot once it has settled.
  await page.waitForFunction(
    () =>
      document.querySelector('[data-testid="theme-dark"]')?.getAttribute('aria-checked') === 'true' &&
      !document.documentElement.classList.contains('theme-transition'),
  );
  await page.keyboard.press('Escape');
  await page.getByTestId('settings-window').waitFor({ state: 'detached' });
  await page.screenshot({ path: join(screenshots, 'main-en-dark.png') });

  // A reload in the same window session skips the lock and keeps both choices.
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  state = await rootState();
  assert.equal(state.lang, 'en-US');
  assert.equal(state.dark, true);
  await chooseTheme(page, 'light');
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
});

test('log out leads to the unlock form, which counts wrong PINs and accepts the right one', async () => {
  const healthBefore = called('get_startup_health').length;
  await logOut(page);
  const form = page.locator('[data-testid=lock-screen][data-mode=unlock]');
  await form.waitFor({ timeout: 15000 });
  assert.equal(await page.getByTestId('account').inputValue(), 'alice');
  await page.getByTestId('pin').fill('9999');
  await page.getByTestId('lock-submit').click();
  await page.getByTestId('lock-error').filter({ hasText: 'Incorrect PIN, 4 attempts left' }).waitFor();
  await page.getByTestId('account').fill('bob');
  await page.getByTestId('pin').fill('2468');
  const before = called('verify_local_pin').length;
  await page.getByTestId('lock-submit').click();
  await page.getByTestId('lock-error').filter({ hasText: 'Incorrect account' }).waitFor();
  assert.equal(called('verify_local_pin').length, before);
  await page.screenshot({ path: join(screenshots, 'lock-unlock-en.png') });
  await page.getByTestId('account').fill('alice');
  await page.getByTestId('pin').fill('2468');
  await page.getByTestId('lock-submit').click();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  // The start-up health is asked once per page load, even after a new unlock.
  assert.equal(called('get_startup_health').length, healthBefore);
});

test('the close button asks with the close dialog; cancel keeps the app running', async () => {
  await page.getByTestId('window-close').click();
  const dialog = page.getByTestId('close-dialog');
  await dialog.waitFor();
  await page.screenshot({ path: join(screenshots, 'close-dialog-en.png') });
  // Headless there is no tray: the tray choice is disabled and "quit" stays selected.
  const radios = dialog.locator('input[type=radio]');
  assert.equal(await radios.nth(0).isDisabled(), true);
  assert.equal(await radios.nth(1).isChecked(), true);
  // Remembering the answer is for the user to tick.
  assert.equal(await dialog.locator('input[type=checkbox]').isChecked(), false);
  await page.getByTestId('close-cancel').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(called('window_action').length, 0);
});

test('the title bar: a press and a pull drag the window, a double click maximises, a still press does nothing', async () => {
  const actions = () => called('window_action').map((c) => JSON.parse(c.body).action);
  const before = actions().length;
  const bar = await page.getByTestId('titlebar').boundingBox();
  // The empty middle of the bar.
  const x = bar.x + bar.width / 2;
  const y = bar.y + bar.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForTimeout(300);
  assert.deepEqual(actions().slice(before), [], 'a press that does not move starts no drag');
  await page.mouse.dblclick(x, y);
  await until(() => actions().length > before);
  await page.waitForTimeout(300);
  assert.deepEqual(actions().slice(before), ['toggle-maximize'], 'a double click maximises and drags nothing');
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 20, y + 4, { steps: 4 });
  await page.mouse.up();
  await until(() => actions().length > before + 1);
  await page.waitForTimeout(300);
  assert.deepEqual(actions().slice(before), ['toggle-maximize', 'drag'], 'one drag per pull');
});

test('the native menu\'s Help items open the page\'s help; the File menu offers no second window', async () => {
  await page.getByTestId('menu-file').click();
  assert.equal(await page.getByTestId('menuitem-newWindow').count(), 0);
  await page.getByTestId('menu-file').click();
  await call(page, 'plugin:event|emit', { event: 'menu-event', payload: 'shortcuts' });
  await page.getByTestId('help-dialog').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('help-dialog').waitFor({ state: 'detached' });
});

test('the inspector frame: tabs, empty bodies, maximize, keyboard resize, close', async () => {
  await page.getByTestId('nav-welcome').click();
  await page.getByTestId('launcher-inspector').click();
  const inspector = page.getByTestId('inspector');
  await inspector.waitFor();
  const tabs = await inspector.locator('[role=tab]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
  assert.deepEqual(tabs.slice(0, 5), ['inspector-tab-git', 'inspector-tab-terminal', 'inspector-tab-browser', 'inspector-tab-files', 'inspector-tab-session']);
  await page.getByTestId('inspector-tab-git').click();
  assert.equal(await inspector.getAttribute('data-tab'), 'git');
  assert.equal(await page.evaluate(() => localStorage.getItem('inspector.activeTab')), 'git');
  // Without a workspace the git tab says so.
  await inspector.getByText('Open a workspace to view Git').waitFor();
  // The browser tab loads only http(s) addresses.
  await page.getByTestId('inspector-tab-browser').click();
  await page.getByTestId('browser-address').fill('javascript:alert(1)');
  await page.getByTestId('browser-address').press('Enter');
  await page.getByTestId('browser-hint').waitFor();
  assert.equal(await inspector.locator('iframe').count(), 0);
  await page.getByTestId('inspector-tab-session').click();
  await page.screenshot({ path: join(screenshots, 'frame-inspector-en.png') });
  // No tab label is cut off by the inspector's edge, in English either.
  const clipped = await inspector.evaluate((box) => {
    const outer = box.getBoundingClientRect();
    return [...box.querySelectorAll('[role=tab]')]
      .filter((tab) => {
        const r = tab.getBoundingClientRect();
        return r.left < outer.left || r.right > outer.right || tab.scrollWidth > tab.clientWidth + 1;
      })
      .map((tab) => tab.textContent);
  });
  assert.deepEqual(clipped, []);

  const separator = page.getByTestId('separator-inspector');
  const width = async () => Math.round((await inspector.boundingBox()).width);
  const before = await width();
  await separator.focus();
  await page.keyboard.press('ArrowLeft');
  assert.equal(await width(), before + 16);
  // In a window wide enough, Home gives the inspector its widest.
  const size = page.viewportSize();
  await resizeWindow(page, { width: 1680, height: size.height });
  await separator.focus();
  await page.keyboard.press('Home');
  assert.equal(await width(), 860);
  assert.equal(await page.evaluate(() => localStorage.getItem('inspector.width')), '860');
  // In a narrower one the inspector gives way, keeping the page beside it room for its composer;
  // the stored width stays for a wider window.
  await resizeWindow(page, size);
  // The inspector gives way once the layout has heard of the new size, a frame or more later.
  let main = 0;
  await waitFor('the page beside the inspector keeps 360 px', async () => (main = await page.getByTestId('main-view').evaluate((el) => el.getBoundingClientRect().width)) >= 360, 10000, { intervalMs: 25, detail: () => ` (it keeps ${main} px)` });
  assert.ok((await width()) < 860);
  assert.equal(await page.evaluate(() => localStorage.getItem('inspector.width')), '860');
  await separator.focus();
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => localStorage.getItem('inspector.width')), '340');

  await page.getByTestId('inspector-maximize').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('inspector.maximized')), 'true');
  assert.equal(await separator.count(), 0);
  await page.getByTestId('inspector-maximize').click();
  // A tool page closes the inspector.
  await page.getByTestId('nav-skills').click();
  await inspector.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('inspector.collapsed')), 'true');
  await page.getByTestId('nav-welcome').click();
});

test('the bottom dock opens from the launcher, resizes from the keyboard and folds', async () => {
  await page.getByTestId('launcher-terminal').click();
  const dock = page.getByTestId('bottom-dock');
  await dock.waitFor();
  // The terminal takes the focus once its shell has started: wait for that before moving the
  // focus to the separator, or the keys below would go to the shell.
  await page.waitForFunction(() => document.activeElement?.classList.contains('xterm-helper-textarea'));
  const separator = page.getByTestId('separator-dock');
  await separator.focus();
  const height = async () => Math.round((await dock.boundingBox()).height);
  // Home: the largest height, half the window (at least 120); End: 120.
  await page.keyboard.press('Home');
  const half = await page.evaluate(() => Math.max(120, Math.round(window.innerHeight * 0.5)));
  assert.equal(await page.evaluate(() => localStorage.getItem('bottom.dock.height')), String(half));
  assert.equal(await height(), half);
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => localStorage.getItem('bottom.dock.height')), '120');
  await page.keyboard.press('ArrowUp');
  assert.equal(await height(), 136);
  await page.screenshot({ path: join(screenshots, 'frame-dock-en.png') });
  await page.getByTestId('dock-close').click();
  await dock.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('bottom.dock.collapsed')), 'true');
});

test('the sidebar separator, the menus and the accent swatches', async () => {
  const sidebar = page.getByTestId('sidebar');
  await page.getByTestId('separator-sidebar').focus();
  await page.keyboard.press('End');
  assert.equal(Math.round((await sidebar.boundingBox()).width), 420);
  await page.keyboard.press('Shift+ArrowLeft');
  assert.equal(await page.evaluate(() => localStorage.getItem('sidebar.width')), '380');
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => localStorage.getItem('sidebar.width')), '236');
  // Dragging follows the pointer and stores the width when the drag ends.
  const grip = await page.getByTestId('separator-sidebar').boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + 200);
  await page.mouse.down();
  await page.mouse.move(300, grip.y + 200, { steps: 5 });
  await page.mouse.move(350, grip.y + 200, { steps: 5 });
  await until(async () => Math.round((await sidebar.boundingBox()).width) === 350);
  assert.equal(await page.evaluate(() => localStorage.getItem('sidebar.width')), '236');
  await page.mouse.up();
  assert.equal(await page.evaluate(() => localStorage.getItem('sidebar.width')), '350');

  await page.getByTestId('menu-edit').click();
  const editItems = await page.locator('[role=menu] [role=menuitem]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
  assert.deepEqual(editItems, ['menuitem-undo', 'menuitem-redo', 'menuitem-cut', 'menuitem-copy', 'menuitem-paste', 'menuitem-delete', 'menuitem-selectAll', 'menuitem-preferences']);
  assert.equal(await page.locator('[role=menu] [role=separator]').count(), 3);
  await page.screenshot({ path: join(screenshots, 'frame-menu-edit-en.png') });
  await page.getByTestId('menu-edit').click();
  // The Edit items act on the focused field: select all, then delete.
  await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector-tab-browser').click();
  const search = page.getByTestId('browser-address');
  await search.fill('abc');
  await search.focus();
  await page.getByTestId('menu-edit').click();
  await page.getByTestId('menuitem-selectAll').click();
  await page.getByTestId('menu-edit').click();
  await page.getByTestId('menuitem-delete').click();
  assert.equal(await search.inputValue(), '');
  await page.getByTestId('inspector-close').click();
  // Help offers its three dialogs, with a separator after the shortcuts.
  await page.getByTestId('menu-help').click();
  const helpItems = await page.locator('[role=menu] [role=menuitem]').evaluateAll((els) => els.map((e) => e.getAttribute('data-testid')));
  assert.deepEqual(helpItems, ['menuitem-shortcuts', 'menuitem-checkUpdates', 'menuitem-aboutZuv']);
  assert.equal(await page.locator('[role=menu] [role=separator]').count(), 1);
  await page.keyboard.press('Escape');
  // Menus close on Escape and on a press outside them.
  await page.getByTestId('menu-file').click();
  await page.getByRole('menu').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  await page.getByTestId('menu-view').click();
  await page.getByRole('menu').waitFor();
  const view = await page.getByTestId('main-view').boundingBox();
  await page.mouse.click(view.x + view.width - 40, view.y + view.height - 40);
  await page.getByRole('menu').waitFor({ state: 'detached' });
  // Ctrl+O cycles the transcript view, so the File menu's Open Folder shows no key and the key
  // opens no picker; the item itself still does.
  await page.getByTestId('menu-file').click();
  assert.equal(await page.getByTestId('menuitem-openWorkspace').locator('kbd').count(), 0);
  assert.equal(await page.getByTestId('menuitem-closeSession').locator('kbd').textContent(), 'Ctrl+W');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+o');
  assert.equal(await page.getByTestId('file-picker').count(), 0);
  await page.getByTestId('menu-file').click();
  await page.getByTestId('menuitem-openWorkspace').click();
  await page.getByTestId('file-picker').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  // Settings opens as a window over the page that was shown, which stays rendered behind it.
  const before = await page.getByTestId('main-view').getAttribute('data-page');
  await page.getByTestId('nav-settings').click();
  await page.getByTestId('settings-window').waitFor();
  assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), before);
  await page.getByTestId('settings-close').click();
  await page.getByTestId('settings-window').waitFor({ state: 'detached' });
  await page.getByTestId('nav-welcome').click();

  // Zooming in six times from 100 stops at 150; actual size returns to 100.
  for (let i = 0; i < 6; i++) {
    await page.getByTestId('menu-view').click();
    await page.getByTestId('menuitem-zoomIn').click();
  }
  assert.equal(await page.evaluate(() => document.documentElement.dataset.zoom), '150');
  await page.getByTestId('menu-view').click();
  await page.getByTestId('menuitem-actualSize').click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.zoom), '100');

  await page.getByTestId('nav-settings').click();
  await page.getByTestId('settings-nav-appearance').click();
  await page.getByTestId('accent-green').click();
  const accent = await page.evaluate(() => ({
    stored: localStorage.getItem('kestrune.accent'),
    attr: document.documentElement.dataset.accent,
    primary: getComputedStyle(document.documentElement).getPropertyValue('--primary').trim(),
  }));
  assert.deepEqual(accent, { stored: 'green', attr: 'green', primary: '#18181b' });
  assert.equal(await page.getByTestId('accent-green').getAttribute('aria-checked'), 'true');
  await page.getByTestId('settings-close').click();

  // A narrow window shows the sidebar as a drawer from the title bar's button.
  const size = page.viewportSize();
  await page.setViewportSize({ width: 900, height: size.height });
  await sidebar.waitFor({ state: 'detached' });
  await page.getByTestId('titlebar-sidebar').click();
  await page.locator('[data-testid=sidebar].drawer').waitFor();
  await page.screenshot({ path: join(screenshots, 'frame-drawer-en.png') });
  await page.locator('.drawer-backdrop').click({ position: { x: 800, y: 300 } });
  await sidebar.waitFor({ state: 'detached' });
  await page.setViewportSize(size);
  await sidebar.waitFor();
});

test('stored values: former keys are copied once, an unknown language reads as Chinese', async () => {
  await page.evaluate(() => {
    localStorage.clear();
    localStorage.setItem('zuv.theme', 'dark');
    localStorage.setItem('zuv.locale', 'en-US');
    localStorage.setItem('kestrune.accent', 'nonsense');
  });
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  let state = await rootState();
  assert.equal(state.theme, 'dark');
  assert.equal(state.dark, true);
  assert.equal(state.lang, 'en-US');
  assert.equal(state.accent, 'blue');
  assert.equal(state.migrated, 'complete');

  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'xx'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  state = await rootState();
  assert.equal(state.lang, 'zh-CN');
  await page.screenshot({ path: join(screenshots, 'main-zh-dark.png') });
  assert.deepEqual(errors, []);
});

test('five wrong PINs lock the form; the native side refuses too; there is no way around the PIN', async () => {
  // The stored account went with the storage test above: any account is taken.
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'en-US'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await logOut(page);
  const form = page.locator('[data-testid=lock-screen][data-mode=unlock]');
  await form.waitFor({ timeout: 15000 });
  await page.getByTestId('account').fill('alice');
  for (let left = 4; left >= 1; left--) {
    await page.getByTestId('pin').fill('9999');
    await page.getByTestId('lock-submit').click();
    await page.getByTestId('lock-error').filter({ hasText: left === 1 ? 'Incorrect PIN, 1 attempt left' : `Incorrect PIN, ${left} attempts left` }).waitFor();
  }
  await page.getByTestId('pin').fill('9999');
  await page.getByTestId('lock-submit').click();
  await page.getByTestId('lock-error').filter({ hasText: '5 failed attempts. Locked for 30s' }).waitFor();
  assert.equal(await page.getByTestId('pin').isDisabled(), true);
  assert.equal(await page.getByTestId('lock-submit').isDisabled(), true);
  await page.screenshot({ path: join(screenshots, 'lock-lockout-en.png') });
  // The count lives in the form only: a reload starts again at zero.
  await page.reload();
  await form.waitFor({ timeout: 15000 });
  assert.equal(await page.getByTestId('pin').isDisabled(), false);
  // The native side keeps its own count: the right PIN is refused for now with its error text.
  await page.getByTestId('account').fill('alice');
  await page.getByTestId('pin').fill('2468');
  await page.getByTestId('lock-submit').click();
  // The native refusal reads as the form's own lock line, in the page's language, with the field
  // disabled for the time the native side names.
  await page.getByTestId('lock-locked').filter({ hasText: /^Locked, try again in \d+s$/ }).waitFor();
  assert.equal(await page.getByTestId('pin').isDisabled(), true);
  // With a PIN set, nothing on the form enters without it; the advice names the only way out.
  assert.equal(await page.getByTestId('continue-guest').count(), 0);
  assert.equal(await page.getByTestId('create-account').count(), 0);
  await page.getByTestId('forgot-pin').click();
  await page.getByTestId('lock-info').getByText(/clear the app data/).waitFor();
  await page.getByTestId('lock-info').getByText(/~\/\.Kestrune/).waitFor();
  await page.setViewportSize({ width: 900, height: 700 });
  await page.screenshot({ path: join(screenshots, 'lock-forgot-en-900.png') });
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await page.reload();
  await form.waitFor({ timeout: 15000 });
  assert.equal(await page.getByTestId('continue-guest').count(), 0);
  await page.getByTestId('forgot-pin').click();
  await page.getByTestId('lock-info').getByText(/清除应用数据/).waitFor();
  await page.screenshot({ path: join(screenshots, 'lock-forgot-zh-900.png') });
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text.replace(/Kestrune|PIN|~\/\.Kestrune/g, ''), /[A-Za-z]{3,}/);
  assert.deepEqual(errors, []);
});
