// Every key the menus and the Keyboard Shortcuts list show, pressed in a real browser against the
// real binary, each with the change it makes on screen. The list itself is read from the dialog,
// so a key that is listed but missing from the table below fails the test.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, invokeNative, screenshotter, signIn, WIDE, closeAll, openPage } from './support.mjs';

let app, browser, page, scratch, first, second;
const bridge = bridgeRecorder({ console: ['error'] });
const { errors, until } = bridge;
const native = (name, args) => invokeNative(app, name, args);
const shot = screenshotter('keys', () => page);

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'kestrune-keys-'));
  const workspace = join(scratch, 'workspace');
  mkdirSync(workspace, { recursive: true });
  app = await AppProcess.start();
  const ws = await native('register_workspace', { rootPath: workspace });
  first = await native('create_session', { input: { title: 'Older session', workspace_id: ws.id } });
  second = await native('create_session', { input: { title: 'Newer session', workspace_id: ws.id } });
  ({ browser, page } = await openPage(bridge, { size: WIDE }));
  await page.addInitScript((p) => localStorage.setItem('kestrune.workspacePath', p), workspace);
  await signIn(page, app.address, { language: 'en-US' });
});

after(() => closeAll({ browser, app, folders: [scratch] }));

const openSession = async (id) => {
  await page.keyboard.press('Control+p');
  await page.getByTestId('palette-input').fill(id === first.id ? 'Older' : 'Newer');
  await page.keyboard.press('Enter');
  await page.locator(`[data-testid=session-view][data-session-id="${id}"]`).waitFor();
};
const openSessionId = () => page.getByTestId('session-view').getAttribute('data-session-id');
const dockShown = async () => (await page.getByTestId('bottom-dock').count()) === 1;
const zoom = () => page.evaluate(() => document.documentElement.dataset.zoom ?? '100');
const selectedTab = () => page.locator('[data-testid^=inspector-tab-][aria-selected=true]').getAttribute('data-testid');
const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
const composer = () => page.getByTestId('composer-input');

// [the key as listed, how to press it, what it changes on screen]
const TABLE = [
  ['Ctrl+B', 'Control+b', async () => {
    await page.getByTestId('sidebar').waitFor();
    await page.keyboard.press('Control+b');
    await page.getByTestId('sidebar').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+b');
    await page.getByTestId('sidebar').waitFor();
  }],
  ['Ctrl+J', 'Control+j', async () => {
    const before = await dockShown();
    await page.keyboard.press('Control+j');
    await until('the dock toggled', async () => (await dockShown()) !== before);
    await page.keyboard.press('Control+j');
    await until('the dock back', async () => (await dockShown()) === before);
    // From inside the terminal as well: the shell does not keep the key.
    await page.keyboard.press('Control+`');
    await page.getByTestId('terminal-screen').locator('textarea').waitFor({ state: 'attached' });
    await until('the terminal focused', async () => page.evaluate(() => !!document.activeElement?.closest('[data-testid=terminal-screen]')));
    await page.keyboard.press('Control+j');
    await until('the dock hidden from the terminal', async () => !(await dockShown()));
  }],
  ['Ctrl+`', 'Control+`', async () => {
    if (await dockShown()) await page.keyboard.press('Control+j');
    await until('the dock hidden', async () => !(await dockShown()));
    await page.keyboard.press('Control+`');
    await page.getByTestId('bottom-dock').waitFor();
    await page.getByTestId('dock-tab').waitFor();
    await shot('terminal-dock');
    // The terminal takes the keys typed into it: the next ones are pressed from the composer.
    await composer().focus();
    await page.keyboard.press('Control+j');
    await until('the dock hidden again', async () => !(await dockShown()));
  }],
  ['Ctrl+Shift+E', 'Control+Shift+E', async () => {
    await page.keyboard.press('Control+Shift+E');
    await until('the inspector on Files', async () => (await selectedTab()) === 'inspector-tab-files');
  }],
  ['Alt+Ctrl+B', 'Control+Alt+b', async () => {
    await page.keyboard.press('Control+Alt+b');
    await until('the inspector on Changes', async () => (await selectedTab()) === 'inspector-tab-diff');
    await shot('inspector-changes');
  }],
  ['Ctrl+F', 'Control+f', async () => {
    // Even with the sidebar hidden the key shows it and its search box, focused.
    await page.keyboard.press('Control+b');
    await page.getByTestId('sidebar').waitFor({ state: 'detached' });
    await composer().focus();
    await page.keyboard.press('Control+f');
    await page.getByTestId('session-search').waitFor();
    await until('the search focused', async () => (await focused()) === 'session-search');
    await shot('session-search');
    await page.keyboard.press('Escape');
  }],
  ['Ctrl+Shift+[', 'Control+Shift+BracketLeft', async () => {
    await openSession(second.id);
    await page.keyboard.press('Control+Shift+BracketLeft');
    await until('the older session open', async () => (await openSessionId()) === first.id);
  }],
  ['Ctrl+Shift+]', 'Control+Shift+BracketRight', async () => {
    await page.keyboard.press('Control+Shift+BracketRight');
    await until('the newer session open', async () => (await openSessionId()) === second.id);
  }],
  // Back and forward go through the pages visited inside Kestrune (the two sessions just opened).
  ['Ctrl+[', 'Control+BracketLeft', async () => {
    await page.keyboard.press('Control+BracketLeft');
    await until('the session before', async () => (await openSessionId()) === first.id);
  }],
  ['Ctrl+]', 'Control+BracketRight', async () => {
    await page.keyboard.press('Control+BracketRight');
    await until('the session after', async () => (await openSessionId()) === second.id);
  }],
  ['Ctrl+Shift+=', 'Control+Shift+Equal', async () => {
    await page.keyboard.press('Control+Shift+Equal');
    await until('zoomed in', async () => (await zoom()) === '110');
    await page.keyboard.press('Control+Shift+Equal');
    await until('zoomed in again', async () => (await zoom()) === '120');
  }],
  ['Ctrl+-', 'Control+Minus', async () => {
    await page.keyboard.press('Control+Minus');
    await until('zoomed out', async () => (await zoom()) === '110');
  }],
  ['Ctrl+0', 'Control+Digit0', async () => {
    await page.keyboard.press('Control+Digit0');
    await until('actual size', async () => (await zoom()) === '100');
  }],
  ['F11', 'F11', async () => {
    await page.keyboard.press('F11');
    await until('full screen', () => page.evaluate(() => document.fullscreenElement !== null));
    await page.keyboard.press('F11');
    await until('full screen left', () => page.evaluate(() => document.fullscreenElement === null));
  }],
  ['Ctrl+/', 'Control+Slash', async () => {
    await page.keyboard.press('Control+Slash');
    await page.locator('[data-testid=help-dialog][data-kind=shortcuts]').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('help-dialog').waitFor({ state: 'detached' });
  }],
  ['Ctrl+,', 'Control+Comma', async () => {
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('settings-window').waitFor();
    await page.getByTestId('settings-close').click();
    await page.getByTestId('settings-window').waitFor({ state: 'detached' });
  }],
  // The Edit menu's keys are the text field's own.
  ['Ctrl+A', 'Control+a', async () => {
    await composer().fill('draft words');
    await composer().focus();
    await page.keyboard.press('Control+a');
    await until('all selected', () => composer().evaluate((el) => el.selectionStart === 0 && el.selectionEnd === el.value.length));
  }],
  ['Ctrl+X', 'Control+x', async () => {
    await page.keyboard.press('Control+x');
    await until('the text cut', async () => (await composer().inputValue()) === '');
  }],
  ['Ctrl+V', 'Control+v', async () => {
    await page.keyboard.press('Control+v');
    await until('the text pasted', async () => (await composer().inputValue()) === 'draft words');
  }],
  ['Ctrl+C', 'Control+c', async () => {
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Control+c');
    await page.keyboard.press('End');
    await page.keyboard.press('Control+v');
    await until('the copy pasted after it', async () => (await composer().inputValue()) === 'draft wordsdraft words');
  }],
  ['Ctrl+Z', 'Control+z', async () => {
    await page.keyboard.press('Control+z');
    await until('the paste undone', async () => (await composer().inputValue()) === 'draft words');
  }],
  ['Ctrl+Y', 'Control+y', async () => {
    await page.keyboard.press('Control+y');
    await until('the paste redone', async () => (await composer().inputValue()) === 'draft wordsdraft words');
    await composer().fill('');
  }],
  ['Ctrl+W', 'Control+w', async () => {
    await page.keyboard.press('Control+w');
    await until('the session closed', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'welcome');
  }],
  ['Ctrl+N', 'Control+n', async () => {
    await page.getByTestId('main-layout').click({ position: { x: 700, y: 400 } });
    await page.keyboard.press('Control+n');
    await until('a new session open', async () => {
      const id = (await page.getByTestId('session-view').count()) ? await openSessionId() : null;
      return id && id !== first.id && id !== second.id;
    });
  }],
];

test('each key the shortcuts list shows has its effect', async () => {
  await openSession(second.id);
  await page.keyboard.press('Control+Slash');
  const listed = await page.locator('[data-testid=help-dialog] kbd').allTextContents();
  await shot('shortcuts-dialog');
  await page.keyboard.press('Escape');
  const tested = [...TABLE.map(([key]) => key), 'Ctrl+Q'];
  assert.deepEqual([...listed].sort(), [...new Set(tested)].sort(), 'every listed key is in the table, and only those');
  for (const [key, , check] of TABLE) {
    try {
      await check();
    } catch (error) {
      await shot(`failed-${key.replace(/\W+/g, '_')}`);
      throw new Error(`${key}: ${error.message}`);
    }
  }
});

test('in Chinese in a small window Ctrl+F opens the drawer on the session search', async () => {
  await page.setViewportSize({ width: 900, height: 700 });
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  await page.getByTestId('sidebar').waitFor({ state: 'detached' });
  await page.keyboard.press('Control+f');
  await page.locator('[data-testid=sidebar].drawer [data-testid=session-search]').waitFor();
  await until('the search focused', async () => (await focused()) === 'session-search');
  await shot('session-search-zh-900');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+Slash');
  await page.locator('[data-testid=help-dialog][data-kind=shortcuts]').waitFor();
  await shot('shortcuts-zh-900');
  await page.keyboard.press('Escape');
});

test('Ctrl+Q quits Kestrune', async () => {
  // Checked before the quit: the page then fails to reach it, as it should.
  assert.deepEqual(errors, []);
  await page.keyboard.press('Control+q');
  const exit = await Promise.race([
    app.exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('Kestrune still runs 30 s after Ctrl+Q')), 30_000).unref()),
  ]);
  assert.equal(exit.code, 0);
});
