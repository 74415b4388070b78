// MCP files as editors and plugins publish them, on the integrations page of the real binary, in
// English and Chinese at 1440×900 and 900×700: a VS Code file with comments chosen in the page and
// a VS Code file as the workspace's .mcp.json are answered with the same kind of sentence in the
// page's language (where the JSON breaks, which form it is in), and nothing is listed; a plugin's
// file whose folder comes from ${CLAUDE_PLUGIN_ROOT} shows the folder as written and says in words
// that it leads outside the workspace, and the variable's value is nowhere on the page.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, chooseLanguage, closeAll, openPage, resizeWindow, screenshotter, signIn, until, WIDE } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const published = (name) => readFileSync(resolve(here, '..', '..', 'tests', 'support', 'mcp_files', name), 'utf8');

let app, browser, page, scratch, workspace, pluginRoot;
const bridge = bridgeRecorder();
const { errors, called, bodies } = bridge;
const shot = screenshotter('mcp-import-forms', () => page);

const SENTENCES = {
  'en-US': {
    comment:
      'The MCP configuration is not valid JSON: line 16, column 13 starts a comment, and JSON has no comments. Remove the comment and import the file again.',
    form: 'The file lists its servers under "servers", as VS Code writes them; Kestrune reads servers listed under "mcpServers". Nothing was imported.',
    folder: 'Starts in the folder ${CLAUDE_PLUGIN_ROOT}',
    outside: 'This folder leads outside the workspace, so the server will not start there.',
  },
  'zh-CN': {
    comment: 'MCP 配置不是有效的 JSON：第 16 行第 13 列是注释，而 JSON 不支持注释。请删除注释后重新导入文件。',
    form: '该文件按 VS Code 的写法把服务器列在 "servers" 下；Kestrune 读取的是 "mcpServers" 下列出的服务器。未导入任何服务器。',
    folder: '在文件夹 ${CLAUDE_PLUGIN_ROOT} 中启动',
    outside: '该文件夹指向工作区之外，服务器不会在那里启动。',
  },
};

before(async () => {
  scratch = realpathSync(mkdtempSync(join(tmpdir(), 'kestrune-mcp-forms-e2e-')));
  workspace = join(scratch, 'project');
  pluginRoot = join(scratch, 'plugin-cache-5be0a7c2');
  mkdirSync(workspace);
  mkdirSync(pluginRoot);
  app = await AppProcess.start({ env: { CLAUDE_PLUGIN_ROOT: pluginRoot } });
  ({ browser, page } = await openPage(bridge, { size: WIDE }));
  await signIn(page, app.address, { language: 'en-US' });
  await page.evaluate((p) => localStorage.setItem('kestrune.workspacePath', p), workspace);
  await page.reload();
  await page.getByTestId('nav-integrations').click();
  await page.getByTestId('mcp-panel').waitFor();
});

after(() => closeAll({ browser, app, folders: [scratch], errors }));

const errorBar = () => page.getByTestId('mcp-error');

/** Calls `fn(language, size)` in English and Chinese, each at 1440×900 and 900×700. */
async function inBothLanguagesAndSizes(fn) {
  for (const language of ['en-US', 'zh-CN']) {
    await resizeWindow(page, WIDE);
    await chooseLanguage(page, language);
    await page.keyboard.press('Escape');
    for (const size of [WIDE, { width: 900, height: 700 }]) {
      await resizeWindow(page, size);
      await fn(language, size);
    }
  }
}

test('a file of another form or with comments is answered in the page language by both imports', async () => {
  const commented = join(scratch, 'mcp.json');
  writeFileSync(commented, published('vscode-commented.json'));
  await inBothLanguagesAndSizes(async (language, size) => {
    const said = SENTENCES[language];
    // Chosen in the page: its text goes to the native side, which says where the JSON breaks.
    const sent = called('mcp_import_servers').length;
    await page.getByTestId('mcp-import-file').setInputFiles(commented);
    await until('the chosen file sent', () => called('mcp_import_servers').length === sent + 1);
    await errorBar().getByText(said.comment, { exact: true }).waitFor();
    await shot(`chosen-commented-${language}-${size.width}`);
    // The same file as the workspace's .mcp.json: the same sentence.
    writeFileSync(join(workspace, '.mcp.json'), published('vscode-commented.json'));
    const asked = called('import_mcp_json').length;
    await page.getByTestId('mcp-import-json').click();
    await until('the workspace file answered', () => called('import_mcp_json').length === asked + 1);
    assert.deepEqual(bodies('import_mcp_json').at(-1), { workspacePath: workspace });
    await errorBar().getByText(said.comment, { exact: true }).waitFor();
    // Nothing was imported, and no count says so beside the reason.
    assert.equal(await page.getByTestId('mcp-info').count(), 0);
    // VS Code's form: what was found and what Kestrune reads.
    writeFileSync(join(workspace, '.mcp.json'), published('vscode-inputs.json'));
    await page.getByTestId('mcp-import-json').click();
    await errorBar().getByText(said.form, { exact: true }).waitFor();
    await shot(`workspace-vscode-${language}-${size.width}`);
    const chosen = join(scratch, 'vscode.json');
    writeFileSync(chosen, published('vscode-inputs.json'));
    const before = called('mcp_import_servers').length;
    await page.getByTestId('mcp-import-file').setInputFiles(chosen);
    await until('the chosen VS Code file sent', () => called('mcp_import_servers').length === before + 1);
    await errorBar().getByText(said.form, { exact: true }).waitFor();
    // Nothing of either file was taken in.
    assert.equal(await page.getByTestId('mcp-server').count(), 0);
  });
  // The answer on the page is told anew in a language chosen after it came.
  await resizeWindow(page, WIDE);
  await chooseLanguage(page, 'en-US');
  await page.keyboard.press('Escape');
  await errorBar().getByText(SENTENCES['en-US'].form, { exact: true }).waitFor();
  await chooseLanguage(page, 'zh-CN');
  await page.keyboard.press('Escape');
  await errorBar().getByText(SENTENCES['zh-CN'].form, { exact: true }).waitFor();
});

test('a folder built from the environment is shown as written and said to lead outside, its value nowhere', async () => {
  writeFileSync(join(workspace, '.mcp.json'), published('plugin-root.json'));
  await inBothLanguagesAndSizes(async (language, size) => {
    const said = SENTENCES[language];
    await page.getByTestId('mcp-import-json').click();
    const row = page.getByTestId('mcp-server').and(page.locator('[data-name="plugin-api-client"]'));
    await row.waitFor();
    await row.getByTestId('mcp-start').click();
    const dialog = page.getByTestId('mcp-start-confirm');
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('mcp-start-folder').innerText(), said.folder);
    assert.equal(await dialog.getByTestId('mcp-start-folder-outside').innerText(), said.outside);
    await shot(`plugin-folder-${language}-${size.width}`);
    const text = await page.locator('body').innerText();
    assert.ok(!text.includes(pluginRoot) && !text.includes('plugin-cache-5be0a7c2'), 'the value of CLAUDE_PLUGIN_ROOT is on the page');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
  const html = await page.content();
  assert.ok(!html.includes('plugin-cache-5be0a7c2'));
  await resizeWindow(page, WIDE);
});
