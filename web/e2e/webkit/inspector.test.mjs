// The inspector's terminal and the editor in WebKitGTK, the engine of the app's own window, against
// the real binary running the user's shell: the terminal computes what is typed into it in the
// project folder; a file opened from the files tab is edited from the keyboard and saved with
// Ctrl+S; the editor's language worker runs (a broken JSON file gets its error mark). Any uncaught
// error of the page fails the step it happened in.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { invokeNative } from '../support.mjs';
import { assertPageClean, KEY, openWebKit, revealed, signIn, startApp, tid, until } from './support.mjs';

let app, proj, kit, page, shot;

const inspector = tid('inspector');
const row = (path) => `[data-testid="tree-row"][data-path="${path}"]`;
const editorLines = `${tid('code-editor')} .view-lines`;
// The editor draws spaces as no-break spaces.
const editorText = async () => (await page.text(editorLines)).replace(/\u00a0/g, ' ');

before(async () => {
  app = await startApp({ env: { SHELL: '/bin/bash' } });
  proj = join(app.root, 'home', 'proj');
  mkdirSync(join(proj, 'src'), { recursive: true });
  writeFileSync(join(proj, 'src', 'main.ts'), 'export const x = 1;\n');
  writeFileSync(join(proj, 'broken.json'), '{"answer": 42,,}\n');
  await invokeNative(app, 'register_workspace', { rootPath: proj });
  ({ kit, page, shot } = await openWebKit('inspector', { reducedMotion: true }));
  await signIn(page, app.address, { language: 'en-US' });
  await page.eval((p) => localStorage.setItem('kestrune.workspacePath', p), proj);
  await page.reload();
  await page.waitFor(tid('main-layout'), { timeoutMs: 30000 });
  await revealed(page);
});

after(async () => {
  await kit?.stop();
  const exit = await app?.stop();
  assert.equal(exit?.code, 0, `kestrune did not exit cleanly:\n${app?.output}`);
});

async function openTab(tab) {
  if (!(await page.find(inspector))) await page.click(tid('launcher-inspector'));
  await page.click(tid(`inspector-tab-${tab}`));
  await until(`the ${tab} tab`, async () => (await page.attr(inspector, 'data-tab')) === tab);
}

async function showFileTree() {
  await openTab('files');
  if (await page.find(tid('files-show-tree'))) await page.click(tid('files-show-tree'));
  await page.waitFor(`${tid('file-tree')}[data-status="ready"]`);
}

test("the inspector's terminal runs the shell in the project folder and answers what is typed", async () => {
  await openTab('terminal');
  await until('the shell in the project folder', async () => (await page.text(`${inspector} ${tid('terminal-title')}`)) === `bash — ${proj}`, 20000);
  const screen = `${inspector} ${tid('terminal-screen')}`;
  // As a user would: the prompt first, then a click into the terminal, which takes the keys.
  await until('the prompt', async () => (await page.text(screen)).trim().length > 0, 20000);
  await page.click(screen);
  await until('the terminal focused', () => page.eval(() => document.activeElement?.classList.contains('xterm-helper-textarea')));
  // The folder's own name stands for it: a long path wraps in the narrow terminal.
  await page.keys('echo webkit-$((6*7)) in $(basename "$PWD")', KEY.Enter);
  let text = '';
  await until(
    'the answer of the shell',
    async () => {
      text = await page.text(screen);
      return text.includes('webkit-42 in proj');
    },
    30000,
    async () => `; the terminal shows: ${JSON.stringify(text)}`,
  );
  await shot('terminal');
  await assertPageClean(page, 'in the terminal');
});

test('a file opened from the files tab is edited from the keyboard and saved with Ctrl+S', async () => {
  await showFileTree();
  await page.click(row(join(proj, 'src')));
  await page.click(row(join(proj, 'src', 'main.ts')));
  await page.waitFor(editorLines, { timeoutMs: 30000 });
  await until('the file in the editor', async () => (await editorText()).includes('export const x = 1;'));
  assert.equal(await page.attr(tid('code-editor'), 'data-language'), 'typescript');
  await page.click(editorLines);
  await page.keys([KEY.Control, KEY.End], '// edited in WebKit');
  await until('the edit shown as unsaved', async () => (await page.attr(tid('editor-save-state'), 'data-state')) === 'unsaved');
  await until('the edit in the editor', async () => (await editorText()).includes('// edited in WebKit'));
  await page.keys([KEY.Control, 's']);
  await until('saved', async () => (await page.attr(tid('editor-save-state'), 'data-state')) === 'saved', 20000);
  assert.equal(readFileSync(join(proj, 'src', 'main.ts'), 'utf8'), 'export const x = 1;\n// edited in WebKit');
  await shot('editor-saved');
  await assertPageClean(page, 'in the editor');
});

test("the editor's language worker runs: a broken JSON file gets its error mark", async () => {
  await showFileTree();
  await page.click(row(join(proj, 'broken.json')));
  await until('the JSON in the editor', async () => (await editorText()).includes('"answer"'));
  assert.equal(await page.attr(tid('code-editor'), 'data-language'), 'json');
  // The marks come from the JSON worker, a script of the app's own run beside the page.
  await page.waitFor(`${tid('code-editor')} .squiggly-error`, { timeoutMs: 30000 });
  await shot('editor-json');
  await assertPageClean(page, 'with the JSON file');
});
