// The command palette and the window-wide keys in a real browser against the real binary, driven
// from the keyboard: opening, filtering, arrows and Enter, a new session from the palette,
// compaction through the root thread, and every key of the main layout's table.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, inEveryLook, invokeNative, screenshots, signIn, WIDE, closeAll, openPage } from './support.mjs';

let app, browser, page, scratch, workspace, report, notes;
const bridge = bridgeRecorder({ console: ['error'] });
const { errors, bodies, until } = bridge;
const native = (name, args) => invokeNative(app, name, args);

const palette = () => page.getByTestId('command-palette');
const entryIds = () => page.getByTestId('palette-entry').evaluateAll((els) => els.map((e) => e.getAttribute('data-entry-id')));
const selectedId = () => page.locator('[data-testid=palette-entry][aria-selected=true]').evaluateAll((els) => els.map((e) => e.getAttribute('data-entry-id')));
const toastWith = (text) => page.getByTestId('toast').filter({ hasText: text });
const mainPage = () => page.getByTestId('main-view').getAttribute('data-page');
const FIXED = ['cmd-new-session', 'cmd-models', 'cmd-skills', 'cmd-integrations', 'cmd-settings', 'cmd-editor', 'cmd-git', 'cmd-mcp', 'cmd-search', 'cmd-compact'];

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'kestrune-palette-'));
  workspace = join(scratch, 'workspace');
  mkdirSync(workspace, { recursive: true });
  app = await AppProcess.start();
  const ws = await native('register_workspace', { rootPath: workspace });
  report = await native('create_session', { input: { title: 'Quarterly report draft', workspace_id: ws.id } });
  notes = await native('create_session', { input: { title: 'Meeting notes', workspace_id: ws.id } });
  await native('create_agent', { input: { name: 'Careful Reviewer', role: 'reviewer' } });
  ({ browser, page } = await openPage(bridge, { size: WIDE }));
  await signIn(page, app.address, { language: 'en-US' });
});

after(() => closeAll({ browser, app, folders: [scratch] }));

test('Ctrl+N without a folder asks for one and leaves a fresh welcome composer', async () => {
  const input = page.getByTestId('composer-input');
  await input.fill('a half-written task');
  await input.press('Control+n');
  await toastWith('Select a folder first').waitFor();
  assert.equal(await mainPage(), 'welcome');
  await until('the composer emptied', async () => (await page.getByTestId('composer-input').inputValue()) === '');
  assert.equal(bodies('create_session').length, 0);
});

test('Ctrl+Shift+P and Ctrl+P open the palette; Escape closes it and the next opening starts empty', async () => {
  await page.keyboard.press('Control+Shift+P');
  await palette().waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'palette-input');
  // Commands first, then the sessions and the agent once their lists are in.
  await until('sessions and agents listed', async () => (await entryIds()).length === FIXED.length + 3);
  const ids = await entryIds();
  assert.deepEqual(ids.slice(0, FIXED.length), FIXED);
  assert.deepEqual(ids.slice(FIXED.length).sort(), [`session-${notes.id}`, `session-${report.id}`, ids.find((id) => id.startsWith('agent-'))].sort());
  const agentRow = page.locator('[data-entry-id^="agent-"]');
  assert.equal(await agentRow.locator('.palette-label').textContent(), 'Careful Reviewer');
  assert.equal(await agentRow.locator('.palette-description').textContent(), 'Agent · Reviewer');
  assert.equal(await page.locator(`[data-entry-id="session-${report.id}"] .palette-description`).textContent(), 'Session');
  assert.deepEqual(await selectedId(), ['cmd-new-session']);
  assert.ok(bodies('list_sessions').some((b) => b.limit === 200 && b.offset === 0));

  await page.keyboard.type('no such thing anywhere');
  await page.getByTestId('palette-empty').filter({ hasText: 'No results found.' }).waitFor();
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selectedId(), []);
  await page.keyboard.press('Enter');
  assert.equal(await palette().isVisible(), true);
  await page.keyboard.press('Escape');
  await palette().waitFor({ state: 'detached' });

  await page.keyboard.press('Control+p');
  await palette().waitFor();
  assert.equal(await page.getByTestId('palette-input').inputValue(), '');
  await page.keyboard.press('Escape');
  await palette().waitFor({ state: 'detached' });
  // A press on the backdrop closes it too.
  await page.keyboard.press('Control+Shift+P');
  await palette().waitFor();
  await page.mouse.click(20, 880);
  await palette().waitFor({ state: 'detached' });
});

test('arrows move the selection within the list, hovering selects, Enter runs the entry', async () => {
  await page.keyboard.press('Control+p');
  await palette().waitFor();
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await selectedId(), ['cmd-new-session']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selectedId(), ['cmd-skills']);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await selectedId(), ['cmd-models']);
  await page.locator('[data-entry-id="cmd-settings"]').hover();
  assert.deepEqual(await selectedId(), ['cmd-settings']);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await palette().waitFor({ state: 'detached' });
  assert.equal(await mainPage(), 'integrations');

  // A session is found by its title and opened.
  await page.keyboard.press('Control+p');
  await until('the sessions listed', async () => (await entryIds()).includes(`session-${report.id}`));
  await page.keyboard.type('  QUARTERLY ');
  assert.deepEqual(await entryIds(), [`session-${report.id}`]);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selectedId(), [`session-${report.id}`]);
  await page.keyboard.press('Enter');
  await page.locator(`[data-testid=session-view][data-session-id="${report.id}"]`).waitFor();
  assert.equal(await mainPage(), 'session');
});

test('a title typed and Enter pressed before the lists arrive opens that session once they do', async () => {
  // Every request of the page takes 400 ms, so the keys come long before the sessions.
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 400, downloadThroughput: -1, uploadThroughput: -1 });
  try {
    // A fixed command needs no list: it runs at once, in the place it keeps once the lists are in.
    await page.keyboard.press('Control+p');
    await page.getByTestId('palette-input').fill('integrations');
    await page.keyboard.press('Enter');
    await palette().waitFor({ state: 'detached' });
    await until('the integrations page', async () => (await mainPage()) === 'integrations');

    await page.keyboard.press('Control+p');
    await page.getByTestId('palette-input').fill('quarterly');
    await page.keyboard.press('Enter');
    assert.deepEqual(await entryIds(), [], 'nothing listed yet');
    await page.locator(`[data-testid=session-view][data-session-id="${report.id}"]`).waitFor();
    await palette().waitFor({ state: 'detached' });
  } finally {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();
  }
});

test('compaction goes through the open session\'s root thread; without a session it says so', async () => {
  await page.keyboard.press('Control+p');
  await page.keyboard.type('compact context');
  assert.deepEqual(await entryIds(), ['cmd-compact']);
  await page.keyboard.press('Enter');
  await palette().waitFor({ state: 'detached' });
  await bridge.waitForCall('compact_context');
  assert.deepEqual(bodies('compact_context'), [{ sessionId: report.id, threadId: report.root_thread_id }]);

  await page.keyboard.press('Control+w');
  assert.equal(await mainPage(), 'welcome');
  await page.keyboard.press('Control+p');
  await page.keyboard.type('compact');
  await until('compaction selected', async () => (await selectedId())[0] === 'cmd-compact');
  await page.keyboard.press('Enter');
  await palette().waitFor({ state: 'detached' });
  await toastWith('No active session').waitFor();
  assert.equal(bodies('compact_context').length, 1);
});

test('the window-wide keys act wherever the focus is', async () => {
  await page.keyboard.press('Control+p');
  // Typed only once the palette has the focus, and chosen only once the filter has run.
  await until('the palette focused', async () => (await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) === 'palette-input');
  await page.keyboard.type('meeting');
  await until('the meeting notes selected', async () => (await selectedId())[0] === `session-${notes.id}`);
  await page.keyboard.press('Enter');
  const view = page.locator(`[data-testid=session-view][data-session-id="${notes.id}"]`);
  await view.waitFor();
  // Ctrl+O cycles the transcript view: normal, verbose, summary, normal.
  const seen = [await view.getAttribute('data-transcript-view')];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Control+o');
    seen.push(await view.getAttribute('data-transcript-view'));
  }
  assert.deepEqual(seen, ['normal', 'verbose', 'summary', 'normal']);
  assert.equal(await page.getByTestId('file-picker').count(), 0);

  await page.keyboard.press('Control+b');
  await page.getByTestId('sidebar').waitFor({ state: 'detached' });
  await page.keyboard.press('Control+b');
  await page.getByTestId('sidebar').waitFor();

  await page.keyboard.press('Control+\\');
  await page.getByTestId('inspector').waitFor();
  await page.keyboard.press('Control+\\');
  await page.getByTestId('inspector').waitFor({ state: 'detached' });
  await page.keyboard.press('Control+Shift+D');
  await page.locator('[data-testid=inspector-tab-diff][aria-selected=true]').waitFor();
  await page.keyboard.press('Control+\\');

  await page.keyboard.press('Control+,');
  await page.getByTestId('settings-window').waitFor();
  await page.getByTestId('settings-close').click();
  await page.getByTestId('settings-window').waitFor({ state: 'detached' });

  // Ctrl+W closes the session; with a folder Ctrl+N opens a new one named "New Chat".
  await page.keyboard.press('Control+w');
  assert.equal(await mainPage(), 'welcome');
  await page.evaluate((p) => localStorage.setItem('kestrune.workspacePath', p), workspace);
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  await page.keyboard.press('Control+n');
  await bridge.waitForCall('create_session');
  assert.deepEqual(bodies('create_session').map((b) => b.input.title), ['New Chat']);
  await until('the new session open', async () => (await mainPage()) === 'session');

  // In a narrow window Ctrl+B opens the drawer in place of the sidebar.
  await page.setViewportSize({ width: 900, height: 700 });
  await page.getByTestId('sidebar').waitFor({ state: 'detached' });
  await page.keyboard.press('Control+b');
  await page.locator('[data-testid=sidebar].drawer').waitFor();
  await page.keyboard.press('Control+b');
  await page.getByTestId('sidebar').waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('"New session" in the palette starts a new session even with one open, as Ctrl+N does', async () => {
  const openId = () => page.getByTestId('session-view').getAttribute('data-session-id');
  await until('a session open', async () => (await mainPage()) === 'session');
  const before = await openId();
  const made = bodies('create_session').length;
  await page.keyboard.press('Control+p');
  await palette().waitFor();
  assert.deepEqual(await selectedId(), ['cmd-new-session']);
  await page.keyboard.press('Enter');
  await palette().waitFor({ state: 'detached' });
  await until('a session made', async () => bodies('create_session').length === made + 1);
  assert.equal(bodies('create_session').at(-1).input.title, 'New Chat');
  await until('the new session open', async () => (await mainPage()) === 'session' && (await openId()) !== before);
  await page.screenshot({ path: join(screenshots, 'palette-new-session.png') });
});

test('the palette in both languages and themes at both window sizes', async () => {
  await inEveryLook(page, async ({ language, theme, width, height }) => {
    await page.keyboard.press('Control+Shift+P');
    await until('the lists in', async () => (await entryIds()).some((id) => id.startsWith('agent-')));
    const box = await palette().boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= width && box.y + box.height <= height, `the palette fits ${width}x${height}`);
    await page.screenshot({ path: join(screenshots, `palette-${language}-${theme}-${width}.png`) });
    if (language === 'zh-CN') {
      // Only product names stay in Latin letters.
      const texts = await page.locator('[data-entry-id^="cmd-"]').allTextContents();
      for (const text of texts) assert.doesNotMatch(text.replace(/Git|MCP/g, ''), /[A-Za-z]/, text);
      assert.equal(await page.getByTestId('palette-input').getAttribute('placeholder'), '搜索命令、会话和智能体…');
    }
    await page.keyboard.press('Escape');
    await palette().waitFor({ state: 'detached' });
  });
  assert.deepEqual(errors, []);
});
