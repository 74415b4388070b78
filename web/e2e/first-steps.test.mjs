// A new user's first steps that used to stumble, in a real browser against the real binary, in both
// languages at 1440×900 and 900×700: the home folder's refusal leaves once a valid folder is chosen;
// a provider added from the welcome page's banner leads back to the welcome page with the typed text
// kept; the tool whitelist offers the tools by the names shown everywhere, the running MCP server's
// tools among them, and keeps each tick at once (closing the window loses none); a session made from
// the palette shows even while the sidebar's filter is set, and says where to begin; source control
// in a folder inside a repository names that repository, on its page and in the inspector's Git tab
// alike, and opens the repository's folder from there; a commit says it is done; the inspector's
// changes explain their letters.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { bridgeRecorder, call, chooseFolderInPicker, closeAll, invokeNative, openPage, screenshotter, signIn, startFakeProvider } from './support.mjs';

let root, home, proj, repo, app, provider, browser, page;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors, called, bodies } = bridge;
const shot = screenshotter('first-steps', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const chatPath = '/v1/chat/completions';

// The MCP reference server, whose tools the whitelist lists while it runs.
const referenceDir = process.env.KESTRUNE_MCP_REFERENCE_DIR ?? join(import.meta.dirname, '..', '..', 'tests', 'mcp_reference');
const everythingBin = join(referenceDir, 'node_modules', '.bin', 'mcp-server-everything');
const noEverything = existsSync(everythingBin) ? null : `the MCP reference server is not installed in ${referenceDir} (run scripts/setup)`;
if (noEverything && process.env.KESTRUNE_REQUIRE_MCP_REFERENCE === '1') throw new Error(noEverything);
const MCP_SERVER = 'Every thing';
// The name turns give its tools: the server's name with its blank turned into "-".
const MCP_PATTERN = 'mcp__Every-thing__*';

const SIZES = [
  { width: 1440, height: 900 },
  { width: 900, height: 700 },
];
const LANGS = {
  'en-US': {
    homeRefused: 'Your home folder cannot be a project folder. Choose a folder inside it.',
    writeFile: 'Write file',
    runCommand: 'Run command',
    inside: (path) => `This folder is inside the Git repository at ${path}. Source control works when that folder is opened.`,
    committed: 'Changes committed',
    legend: ['Modified', 'Untracked'],
    allTools: (server) => `Every tool of ${server}`,
    emptySession: 'Nothing here yet',
    noChanges: 'No changes',
  },
  'zh-CN': {
    homeRefused: null,
    writeFile: '写入文件',
    runCommand: '运行命令',
    inside: (path) => `此文件夹位于 ${path} 的 Git 仓库之内。打开该文件夹后即可使用源代码管理。`,
    committed: '已提交更改',
    legend: null,
    allTools: (server) => `${server} 的全部工具`,
    emptySession: '这里还没有内容',
    noChanges: '无变更',
  },
};

const git = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, encoding: 'utf8' });

before(async () => {
  root = newRoot('kestrune-first-steps-e2e-');
  home = join(root, 'home');
  proj = join(home, 'proj');
  repo = join(home, 'repo');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  mkdirSync(join(repo, 'sub'), { recursive: true });
  // The app's git runs under this home: commits need a name.
  writeFileSync(join(home, '.gitconfig'), '[user]\n\tname = Tester\n\temail = tester@example.com\n');
  writeFileSync(join(repo, 'sub', 'a.txt'), 'a\n');
  git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'add', '.');
  git(repo, 'commit', '-q', '-m', 'first');
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, events: [{ data: '[DONE]' }] }]);
  app = await startApp(root);
  if (!noEverything) {
    const id = 'mcp-whitelist';
    await invokeNative(app, 'mcp_add_server', {
      config: { id, name: MCP_SERVER, transport: { kind: 'stdio' }, command: process.execPath, args: [realpathSync(everythingBin), 'stdio'], env: {}, url: null, enabled: true, timeout_ms: 30000 },
    });
    await invokeNative(app, 'mcp_start_server', { id });
  }
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

/**
 * A fresh profile in `lang` at `size`, signed in on the welcome page; with `clock`, the page's
 * timers run on a clock the test can stop.
 */
async function open(lang, size, { clock = false } = {}) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge, { size }));
  if (clock) await page.clock.install();
  await signIn(page, app.address, { language: lang });
}

/**
 * Stops the page's clock: no timer of the page fires until it is resumed. (Pausing jumps the clock
 * to a moment a little ahead of the page's time, which may already be behind the clock's own.)
 */
async function stopPageClock() {
  for (let attempt = 1; ; attempt++) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
      return;
    } catch (error) {
      if (attempt >= 10 || !/to the past/.test(String(error))) throw error;
    }
  }
}

const narrow = (size) => size.width <= 980;

async function goTo(size, id) {
  if (narrow(size)) await page.getByTestId('titlebar-sidebar').click();
  await page.getByTestId(`nav-${id}`).click();
  await waitFor(`the ${id} page`, async () => (await page.getByTestId('main-view').getAttribute('data-page')) === id);
}

/** Picks `folder` through the welcome page's folder row. */
async function pickOnWelcome(folder) {
  await page.getByTestId('welcome-project-row').click();
  await page.getByTestId('workspace-picker').waitFor();
  await page.getByTestId('workspace-open-folder').click();
  // A loaded machine lists a folder slowly.
  await chooseFolderInPicker(page, folder, (what, check) => waitFor(what, check, 45000));
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
}

for (const [lang, L] of Object.entries(LANGS)) {
  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    test(`${lang} ${at}: the home folder's refusal leaves with a valid folder; a provider added from the banner leads back`, async () => {
      await open(lang, size, { clock: true });
      await page.getByTestId('welcome-page').waitFor();
      const refusals = page.getByTestId('toast');
      // The page's time stands still while the folders are chosen, however long the picker takes
      // here: the refusal cannot run out of its own time, so only the valid folder can take it away.
      await stopPageClock();
      await pickOnWelcome(home);
      await refusals.first().waitFor();
      if (L.homeRefused) assert.equal(await refusals.first().locator('span').first().textContent(), L.homeRefused);
      await shot(`home-refused-${lang}-${at}`);
      await pickOnWelcome(proj);
      await waitFor('the folder chosen', async () => (await page.getByTestId('welcome-project-row').textContent()) === 'proj');
      await refusals.first().waitFor({ state: 'detached', timeout: 10000 });
      await page.clock.resume();
      await shot(`folder-chosen-${lang}-${at}`);

      // No model yet: the banner offers to add a provider. The text typed meanwhile stays.
      const typed = `First question ${lang} ${at}`;
      await page.getByTestId('composer-input').fill(typed);
      await page.getByTestId('no-model-bar').getByTestId('add-provider').click();
      await waitFor('the models page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'models');
      const dialog = page.getByTestId('model-dialog');
      // The page itself opens the dialog while there is no provider.
      await dialog.waitFor();
      await page.getByTestId('field-base-url').fill(`${provider.base}/v1`);
      await page.getByTestId('field-api-key').fill('sk-first-steps');
      await page.getByTestId('field-display-name').fill('Loop');
      await page.getByTestId('field-model-key').fill('loop-1');
      await page.getByTestId('dialog-save').click();
      await dialog.waitFor({ state: 'detached', timeout: 20000 });
      await waitFor('back on the welcome page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'welcome');
      assert.equal(await page.getByTestId('composer-input').inputValue(), typed);
      await page.getByTestId('no-model-bar').waitFor({ state: 'detached' });
      await shot(`back-from-provider-${lang}-${at}`);

      // The next run starts without a provider again.
      for (const m of await call(page, 'list_models', {})) await call(page, 'delete_model', { id: m.id });
      for (const p of await call(page, 'list_providers', {})) await call(page, 'delete_provider', { id: p.id });
      await page.getByTestId('composer-input').fill('');
    });

    test(`${lang} ${at}: the whitelist offers the tools by name and keeps each tick; a palette session shows through the filter`, async () => {
      await open(lang, size);
      await call(page, 'register_workspace', { rootPath: proj });
      await page.evaluate((p) => localStorage.setItem('kestrune.workspacePath', p), proj);
      await page.reload();
      await page.getByTestId('main-layout').waitFor();
      await page.keyboard.press('Control+,');
      await page.getByTestId('settings-nav-permissions').click();
      const list = page.getByTestId('settings-whitelist');
      await list.getByLabel(L.writeFile).waitFor();
      assert.equal(await list.getByText(/file[._]/).count(), 0, 'no raw tool names');
      const stored = () => call(page, 'get_tool_whitelist', { workspacePath: proj });
      await list.getByLabel(L.writeFile).check();
      await list.getByLabel(L.runCommand).check();
      // The running MCP server's tools, under its name, with one entry standing for all of them.
      const expected = ['file.write', 'shell.exec'];
      if (!noEverything) {
        const server = page.getByTestId('whitelist-server').filter({ hasText: MCP_SERVER });
        await server.waitFor();
        assert.ok((await server.getByTestId('whitelist-tool').count()) > 10, 'the server lists its tools');
        await server.getByText('get-sum', { exact: true }).waitFor();
        await server.getByLabel(L.allTools(MCP_SERVER)).check();
        // Covered by the entry for all of them, each tool shows ticked and cannot be unticked alone.
        const one = server.locator('[data-testid=whitelist-tool][data-tool="mcp__Every-thing__get-sum"]');
        assert.equal(await one.isChecked(), true);
        assert.equal(await one.isDisabled(), true);
        expected.push(MCP_PATTERN);
      } else {
        await page.getByTestId('whitelist-mcp-hint').waitFor();
      }
      await shot(`whitelist-${lang}-${at}`);
      // Nothing to save: the window closes at once, and every tick is stored all the same.
      assert.equal(await page.getByTestId('settings-whitelist-save').count(), 0);
      await page.keyboard.press('Escape');
      await page.getByTestId('settings-window').waitFor({ state: 'detached' });
      await waitFor('every tick stored', async () => JSON.stringify(await stored()) === JSON.stringify(expected));
      assert.deepEqual(bodies('set_tool_whitelist').at(-1), { workspacePath: proj, tools: expected });
      // Opened again, the ticks are there.
      await page.keyboard.press('Control+,');
      await page.getByTestId('settings-nav-permissions').click();
      await waitFor('the stored ticks shown', async () => (await list.getByLabel(L.writeFile).isChecked()) && (await list.getByLabel(L.runCommand).isChecked()));
      // Emptied again for the next run.
      await call(page, 'set_tool_whitelist', { workspacePath: proj, tools: [] });
      assert.deepEqual(await stored(), []);
      await page.keyboard.press('Escape');
      await page.getByTestId('settings-window').waitFor({ state: 'detached' }).catch(() => {});

      // A filter that matches nothing, then a new session from the palette: it is in the list.
      if (narrow(size)) await page.getByTestId('titlebar-sidebar').click();
      await page.getByTestId('session-search-button').click();
      await page.getByTestId('session-search').fill('zzzz-no-such-session');
      if (narrow(size)) await page.keyboard.press('Escape');
      await page.keyboard.press('Control+p');
      await page.getByTestId('palette-input').fill(lang === 'en-US' ? 'new' : '新');
      await page.locator('[data-testid=palette-entry][data-entry-id=cmd-new-session]').click();
      await waitFor('the new session', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'session');
      const id = await page.getByTestId('session-view').getAttribute('data-session-id');
      if (narrow(size)) await page.getByTestId('titlebar-sidebar').click();
      await page.getByTestId('session-list').locator(`[data-testid=session-row][data-session-id="${id}"]`).waitFor();
      assert.equal(await page.getByTestId('session-search').count() === 0 || (await page.getByTestId('session-search').inputValue()) === '', true);
      if (narrow(size)) await page.locator('.drawer-backdrop').click();
      // The new session is not a blank page: it says where to begin.
      await page.getByTestId('session-empty').getByText(L.emptySession).waitFor();
      await shot(`palette-session-${lang}-${at}`);
    });

    test(`${lang} ${at}: source control inside a repository names it; a commit says it is done; the inspector explains its letters`, async () => {
      await open(lang, size);
      const sub = join(repo, 'sub');
      await call(page, 'register_workspace', { rootPath: sub });
      await page.evaluate((p) => localStorage.setItem('kestrune.workspacePath', p), sub);
      await page.reload();
      await page.getByTestId('main-layout').waitFor();
      await goTo(size, 'source-control');
      const inside = page.getByTestId('scm-load-error').getByTestId('scm-inside-repository');
      await inside.waitFor();
      assert.equal(await inside.textContent(), L.inside(repo));
      await shot(`scm-inside-${lang}-${at}`);

      // The inspector's Git tab says the same, with no empty list or commit box of its own.
      await goTo(size, 'welcome');
      await page.getByTestId('launcher-inspector').click();
      await page.getByTestId('inspector-tab-git').click();
      const tab = page.getByTestId('inspector-git-problem');
      await tab.waitFor();
      assert.equal(await tab.getByTestId('scm-inside-repository').textContent(), L.inside(repo));
      assert.equal(await page.getByTestId('inspector-git-message').count(), 0);
      assert.equal(await page.getByTestId('inspector-git').getByText(L.noChanges, { exact: true }).count(), 0);
      await shot(`inspector-git-inside-${lang}-${at}`);
      await page.getByTestId('inspector-close').click();

      // From the page, the repository's folder opens: its changes show there and in the tab.
      writeFileSync(join(repo, 'sub', 'a.txt'), `a\nchanged ${lang} ${at}\n`);
      writeFileSync(join(repo, `new-${lang}-${size.width}.txt`), 'new\n');
      await goTo(size, 'source-control');
      await page.getByTestId('scm-open-repository').click();
      await page.getByTestId('scm-group-changes').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), repo);
      await shot(`scm-opened-repository-${lang}-${at}`);
      await goTo(size, 'welcome');
      await page.getByTestId('launcher-inspector').click();
      await page.getByTestId('inspector-tab-git').click();
      await page.getByTestId('inspector-git-row').filter({ hasText: 'a.txt' }).waitFor();
      await page.getByTestId('inspector-close').click();

      await goTo(size, 'welcome');
      // Ctrl+Shift+D: the inspector on its changes.
      await page.keyboard.press('Control+Shift+D');
      await page.getByTestId('inspector').waitFor();
      const legend = page.getByTestId('inspector-diff-legend');
      await legend.waitFor({ timeout: 10000 });
      if (L.legend) for (const word of L.legend) await legend.getByText(word).waitFor();
      await shot(`inspector-legend-${lang}-${at}`);
      await page.getByTestId('inspector-close').click();

      await goTo(size, 'source-control');
      await page.getByTestId('scm-bulk-changes').click();
      await page.getByTestId('scm-commit-message').fill(`Change ${lang} ${at}`);
      await waitFor('something staged', async () => !(await page.getByTestId('scm-commit').isDisabled()));
      await page.getByTestId('scm-commit').click();
      await page.getByTestId('toast').filter({ hasText: L.committed }).waitFor();
      assert.match(git(repo, 'log', '-1', '--format=%s'), new RegExp(`Change ${lang}`));
      await shot(`committed-${lang}-${at}`);
    });
  }
}
