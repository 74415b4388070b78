// The settings window in a real browser against the real binary: opening over the page shown,
// search, every section, the configuration read back from "config.json" on disk, the close
// preference with its rollback, appearance kept after a reload, Escape, backdrop and focus.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, call, chooseLanguage, screenshotter, signIn, WIDE, closeAll, openPage, chooseFolderInPicker } from './support.mjs';

const shot = screenshotter('settings', () => page);

let app, browser, page, scratch;
const bridge = bridgeRecorder();
const { errors, called, bodies, until } = bridge;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'kestrune-settings-e2e-'));
  app = await AppProcess.start();
  ({ browser, page } = await openPage(bridge, { size: WIDE }));
});

after(() => closeAll({ browser, app, folders: [scratch], errors }));

const win = () => page.getByTestId('settings-window');
const title = () => page.getByTestId('settings-title').textContent();
async function openSection(id) {
  if (!(await win().isVisible())) await page.getByTestId('nav-settings').click();
  await page.getByTestId(`settings-nav-${id}`).click();
  await until(`section ${id}`, async () => (await win().getAttribute('data-section')) === id);
}
async function configOnDisk() {
  const { effective } = await call(page, 'get_user_config');
  return JSON.parse(readFileSync(effective.config_path, 'utf8'));
}

test('the window opens over the page shown at general, and search narrows the sections', async () => {
  await signIn(page, app.address, { language: 'en-US' });
  await page.getByTestId('nav-skills').click();
  await page.getByTestId('skills-page').waitFor();
  await page.getByTestId('nav-settings').click();
  await win().waitFor();
  assert.equal(await win().getAttribute('data-section'), 'general');
  assert.equal(await title(), 'General');
  // The page shown before stays rendered behind the window.
  assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'skills');
  assert.equal(await page.getByTestId('skills-page').count(), 1);
  await win().getByText('Kestrune v0.1.0').waitFor();
  assert.equal(await win().locator('.settings-group button').count(), 12);
  assert.deepEqual(await win().locator('.settings-group h4').allTextContents(), ['Settings', 'Desktop app', 'Customize', 'About']);
  await page.getByTestId('settings-last-run').getByText('Ready').waitFor();
  await shot('general');

  await page.getByTestId('settings-search').fill('tool whitelist');
  assert.deepEqual(await win().locator('.settings-group button').allTextContents(), ['Permissions & security']);
  await page.getByTestId('settings-search').fill('no such setting');
  await page.getByTestId('settings-no-match').getByText('No matching settings').waitFor();
  await shot('no-match');
  await page.getByTestId('settings-clear-search').click();
  assert.equal(await win().locator('.settings-group button').count(), 12);

  // Escape closes and the skills page is back; so does a click on the backdrop.
  await page.keyboard.press('Escape');
  await win().waitFor({ state: 'detached' });
  await page.getByTestId('nav-settings').click();
  await win().waitFor();
  await page.getByTestId('settings-backdrop').click({ position: { x: 5, y: 5 } });
  await win().waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'skills');
});

test('focus stays inside the window', async () => {
  await page.getByTestId('nav-settings').click();
  await win().waitFor();
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[data-testid=settings-window]')), true, `focus left after ${i + 1} presses`);
  }
});

test('general: the language changes at once', async () => {
  await openSection('general');
  await page.getByTestId('settings-language').selectOption('zh-CN');
  await until('Chinese', async () => (await title()) === '通用');
  await page.getByTestId('settings-language').selectOption('en-US');
  await until('English', async () => (await title()) === 'General');
});

test('agents: create, toggle, and delete after the question', async () => {
  await openSection('agents');
  const before = (await call(page, 'list_agents')).length;
  await page.getByTestId('agent-new').click();
  assert.equal(await page.getByTestId('agent-create').isDisabled(), true);
  await page.getByTestId('agent-name').fill('   ');
  assert.equal(await page.getByTestId('agent-create').isDisabled(), true);
  await page.getByTestId('agent-name').fill('  Release Reviewer ');
  await page.getByTestId('agent-role').selectOption('reviewer');
  await page.getByTestId('agent-create').click();
  const row = page.getByTestId('agent-row').and(page.locator('[data-name="Release Reviewer"]'));
  await row.waitFor();
  assert.deepEqual(bodies('create_agent').at(-1), { input: { name: 'Release Reviewer', role: 'reviewer' } });
  assert.equal(await page.getByTestId('agent-name').count(), 0, 'the create row closes');
  const id = (await call(page, 'list_agents')).find((a) => a.name === 'Release Reviewer').id;
  const enabled = await row.getAttribute('data-enabled');
  await row.getByTestId('agent-toggle').click();
  await until('toggled', async () => (await row.getAttribute('data-enabled')) !== enabled);
  assert.deepEqual(bodies('update_agent').at(-1), { input: { id, enabled: enabled !== 'true' } });
  await shot('agents');
  await row.getByTestId('agent-delete').click();
  await row.getByText('Delete agent “Release Reviewer”?').waitFor();
  await row.getByTestId('agent-confirm-delete').click();
  await row.waitFor({ state: 'detached' });
  assert.deepEqual(bodies('delete_agent').at(-1), { id });
  assert.equal((await call(page, 'list_agents')).length, before);
});

test('permissions without a workspace ask nothing; the permission mode reaches config.json', async () => {
  await openSection('permissions');
  await page.getByTestId('settings-no-workspace').getByText('No workspace open.').waitFor();
  assert.equal(called('get_workspace_trust').length + called('get_tool_whitelist').length, 0);
  await until('the snapshot', async () => !(await page.getByTestId('settings-permission-mode').isDisabled()));
  assert.equal(await page.getByTestId('settings-permission-mode').inputValue(), 'ask');
  await page.getByTestId('settings-permission-mode').selectOption('plan');
  await until('plan stored', async () => (await configOnDisk()).defaults?.permission_mode === 'plan');
  assert.deepEqual(bodies('update_user_config').at(-1), { patch: { defaults: { permission_mode: 'plan' } } });
  await until('plan shown', async () => (await page.getByTestId('settings-permission-mode').inputValue()) === 'plan');
  await win().getByText('Takes effect on next launch').waitFor();
});

test('desktop: no tray here, the close choice is saved or rolled back, the fallback reaches config.json', async () => {
  await openSection('desktop-general');
  await page.getByTestId('settings-tray').getByText('—').waitFor();
  assert.equal(await page.getByTestId('settings-close-minimize_to_tray').isDisabled(), true);
  await page.getByTestId('settings-close-quit').check();
  await until('quit saved', () => bodies('set_close_preference').some((b) => b.preference === 'quit'));
  await until('quit remembered', async () => (await page.evaluate(() => localStorage.getItem('kestrune.close-behavior.v1'))) === 'quit');

  // A save that fails brings the previous choice back with a toast.
  await page.route('**/invoke/set_close_preference', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'disk full' }) }));
  // A click, not check(): the refusal may bring the old choice back before check() reads the
  // radio again, which it would take for a click that changed nothing.
  await page.getByTestId('settings-close-ask').click();
  await page.getByTestId('toast').getByText('Failed').waitFor();
  await until('rolled back', async () => await page.getByTestId('settings-close-quit').isChecked());
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.close-behavior.v1')), 'quit');
  await page.unroute('**/invoke/set_close_preference');
  await page.getByTestId('settings-close-ask').check();
  await until('ask forgets the choice', async () => (await page.evaluate(() => localStorage.getItem('kestrune.close-behavior.v1'))) === null);

  await until('the snapshot', async () => !(await page.getByTestId('settings-fallback').isDisabled()));
  assert.equal(await page.getByTestId('settings-fallback').isChecked(), true, 'absent reads as home');
  await page.getByTestId('settings-fallback').click({ force: true });
  await until('none stored', async () => (await configOnDisk()).defaults?.workspace_fallback === 'none');
  await until('switch off', async () => !(await page.getByTestId('settings-fallback').isChecked()));
  await page.getByTestId('settings-fallback').click({ force: true });
  await until('home stored', async () => (await configOnDisk()).defaults?.workspace_fallback === 'home');
  // The permission mode chosen before is still there.
  assert.equal((await configOnDisk()).defaults.permission_mode, 'plan');
  await shot('desktop');
});

test('desktop: the workspace changes through the folder picker; permissions then ask for it', async () => {
  const workspace = join(scratch, 'project');
  mkdirSync(workspace);
  await page.getByTestId('settings-workspace-change').click();
  await chooseFolderInPicker(page, workspace);
  await page.getByTestId('settings-workspace').getByText(workspace).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), workspace);
  // A connector's tool whitelisted before.
  await call(page, 'set_tool_whitelist', { workspacePath: workspace, tools: ['mcp__docs__search'] });
  const storedBefore = called('set_tool_whitelist').length;

  await openSection('permissions');
  await until('trust asked', () => bodies('get_workspace_trust').some((b) => b.workspacePath === workspace));
  await until('trust loaded', async () => !(await page.getByTestId('settings-trust').isDisabled()));
  const trusted = await page.getByTestId('settings-trust').isChecked();
  await page.getByTestId('settings-trust').click({ force: true });
  await until('trust changed', async () => (await page.getByTestId('settings-trust').isChecked()) !== trusted);
  assert.equal(await call(page, 'get_workspace_trust', { workspacePath: workspace }), !trusted);

  // The whitelist offers the tools by the names shown everywhere else and stores the store's names;
  // a connector's tool stored before is offered too, by its label.
  const list = page.getByTestId('settings-whitelist');
  const tool = (name) => list.locator(`[data-testid=whitelist-tool][data-tool="${name}"]`);
  await until('stored entry shown', async () => (await tool('mcp__docs__search').count()) === 1 && (await tool('mcp__docs__search').isChecked()));
  await list.getByText('search (MCP server docs)').waitFor();
  assert.equal(await list.getByText(/file_|file\./).count(), 0, 'no raw tool names');
  // Each tick is stored at once, as every other control here is: there is nothing to save.
  assert.equal(await page.getByTestId('settings-whitelist-save').count(), 0);
  await list.getByLabel('Write file').check();
  await until('the first tick stored', async () => JSON.stringify(await call(page, 'get_tool_whitelist', { workspacePath: workspace })) === JSON.stringify(['mcp__docs__search', 'file.write']));
  await list.getByLabel('Run command').check();
  await list.getByLabel('search (MCP server docs)').uncheck();
  await until('whitelist stored', async () => JSON.stringify(await call(page, 'get_tool_whitelist', { workspacePath: workspace })) === JSON.stringify(['file.write', 'shell.exec']));
  assert.deepEqual(bodies('set_tool_whitelist').slice(storedBefore)[0], { workspacePath: workspace, tools: ['mcp__docs__search', 'file.write'] });
  assert.deepEqual(bodies('set_tool_whitelist').at(-1), { workspacePath: workspace, tools: ['file.write', 'shell.exec'] });
  await until('the stored list shown', async () => (await tool('file.write').isChecked()) && !(await tool('file.read').isChecked()));
  // No MCP server runs: the list says where their tools come from, and leads there.
  await page.getByTestId('whitelist-mcp-hint').waitFor();
  await shot('permissions');
  await page.getByTestId('whitelist-open-integrations').click();
  await until('the connectors section', async () => (await win().getAttribute('data-section')) === 'connectors');
  await openSection('permissions');
  // A failed store is said, and what the store holds comes back.
  await page.route('**/invoke/set_tool_whitelist', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'disk full' }) }));
  // A click, not check(): the tick may be taken back before check() looks at it again.
  await list.getByLabel('Read file').click();
  await page.getByTestId('toast').getByText('The whitelist could not be stored. disk full').waitFor();
  await until('the tick taken back', async () => !(await tool('file.read').isChecked()));
  await page.unroute('**/invoke/set_tool_whitelist');
  assert.deepEqual(await call(page, 'get_tool_whitelist', { workspacePath: workspace }), ['file.write', 'shell.exec']);
});

test('shortcuts come from the menu table; about checks for updates without a request', async () => {
  await openSection('shortcuts');
  const groups = page.getByTestId('shortcut-group');
  assert.deepEqual(await groups.locator('h3').allTextContents(), ['File', 'Edit', 'View', 'Help']);
  await groups.first().getByText('Ctrl+N').waitFor();
  await groups.nth(1).getByText('Ctrl+,').waitFor();
  // Items without a shortcut are left out.
  assert.equal(await groups.getByText('Log Out', { exact: true }).count(), 0);
  await shot('shortcuts');

  await openSection('about');
  await page.getByTestId('settings-platform').waitFor();
  assert.notEqual((await page.getByTestId('settings-platform').textContent()).trim(), '');
  const calls = bridge.calls.length;
  await page.getByTestId('settings-check-updates').click();
  assert.equal(await page.getByTestId('settings-check-updates').textContent(), 'Checking…');
  await page.getByTestId('settings-updates').getByText("Current version v0.1.0 · automatic updates aren't wired up yet").waitFor();
  assert.equal(bridge.calls.length, calls, 'the check makes no request');
  await shot('about');
});

test('the skills, connectors and models sections host their screens', async () => {
  await openSection('skills');
  await win().getByTestId('skills-panel').waitFor();
  await openSection('connectors');
  await win().getByTestId('mcp-panel').waitFor();
  // Escape inside the wizard closes the wizard only.
  await win().getByTestId('mcp-add').click();
  await win().getByTestId('mcp-name').press('Escape');
  await win().getByTestId('mcp-wizard').waitFor({ state: 'detached' });
  assert.equal(await win().isVisible(), true);
  await shot('connectors');
  await openSection('models');
  await win().getByTestId('models-panel').waitFor();
  // With no provider yet the panel says so and offers the dialog, which opens only when asked;
  // Escape closes that dialog only.
  await win().getByTestId('models-empty').getByText('Setup required').waitFor();
  assert.equal(await win().getByTestId('model-dialog').count(), 0);
  await win().getByTestId('models-empty').getByRole('button', { name: 'Add provider' }).click();
  await win().getByTestId('model-dialog').waitFor();
  await page.keyboard.press('Escape');
  await win().getByTestId('model-dialog').waitFor({ state: 'detached' });
  assert.equal(await win().isVisible(), true);
  await openSection('data');
  await win().getByTestId('data-overview').waitFor();
  await openSection('usage');
  await win().getByTestId('usage-section').waitFor();
});

test('appearance: theme and accent chosen in the window are kept after a reload', async () => {
  await openSection('appearance');
  assert.equal(await page.getByRole('radiogroup', { name: 'Theme' }).count(), 1);
  assert.equal(await page.getByRole('radiogroup', { name: 'Accent color' }).count(), 1);
  await page.getByRole('radio', { name: 'Dark' }).click();
  await page.waitForFunction(() => document.documentElement.classList.contains('dark') && !document.documentElement.classList.contains('theme-transition'));
  await page.getByRole('radio', { name: 'Purple' }).click();
  assert.equal(await page.getByRole('radio', { name: 'Purple' }).getAttribute('aria-checked'), 'true');
  await shot('appearance-dark');
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  assert.deepEqual(await page.evaluate(() => [document.documentElement.classList.contains('dark'), document.documentElement.dataset.accent]), [true, 'purple']);
  await openSection('appearance');
  assert.equal(await page.getByRole('radio', { name: 'Dark' }).getAttribute('aria-checked'), 'true');
  assert.equal(await page.getByRole('radio', { name: 'Purple' }).getAttribute('aria-checked'), 'true');
  await page.getByRole('radio', { name: 'Light' }).click();
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  await page.keyboard.press('Escape');
});

test('the sidebar user menu: settings, language and theme submenus, in Chinese in a small window', async () => {
  await page.getByTestId('user-menu-button').click();
  await page.getByTestId('user-menu-settings').getByText('Ctrl+,').waitFor();
  await page.getByTestId('user-menu-language').click();
  assert.equal(await page.getByTestId('user-language-en-US').getAttribute('aria-checked'), 'true');
  await page.getByTestId('user-menu-theme').click();
  assert.equal(await page.getByTestId('user-theme-light').getAttribute('aria-checked'), 'true');
  await shot('user-menu');
  await page.getByTestId('user-menu-settings').click();
  await win().waitFor();
  await page.keyboard.press('Escape');
  await chooseLanguage(page, 'zh-CN');
  await page.setViewportSize({ width: 900, height: 700 });
  await page.getByTestId('titlebar-sidebar').click();
  await page.getByTestId('nav-settings').click();
  await win().waitFor();
  const nav = await win().locator('.settings-nav').innerText();
  assert.doesNotMatch(nav.replace(/Kestrune v0\.1\.0/, ''), /[A-Za-z]{2,}/);
  await openSection('permissions');
  // Paths and the names Git (the whitelist's git tools) and MCP (where its other tools come from) aside, no Latin words.
  assert.doesNotMatch((await win().locator('.settings-content').innerText()).replace(/\/[^\n]*/g, '').replace(/\b(Git|MCP)\b/g, ''), /[A-Za-z]{2,}/);
  await shot('zh-small-permissions');
  await openSection('desktop-general');
  await shot('zh-small-desktop');
});
