// The editor workbench, the diff review against HEAD, the image preview and the workspace search
// page in a real browser against the real binary, in a git repository the test makes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, invokeNative, presetStorage, resizeWindow, screenshots, signIn, closeAll, openPage } from './support.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#2563eb"/></svg>';

let app, browser, page, proj, outside;
const workers = [];
// The image test asks for refused pictures on purpose; the browser logs their 404s.
let refusalsAsked = false;
const bridge = bridgeRecorder({ console: ['error', 'warning'], labelConsole: true, expected: (text) => refusalsAsked && /status of 404/.test(text) });
const { errors, bodies, until } = bridge;
const shot = (name) => page.screenshot({ path: join(screenshots, `editor-${name}.png`) });
const git = (...args) => execFileSync('git', args, { cwd: proj, encoding: 'utf8' });
const toastWith = (text) => page.getByTestId('toast').filter({ hasText: text });
const cwdUntitled = () => readdirSync(process.cwd()).filter((n) => n.startsWith('Untitled-'));

before(async () => {
  app = await AppProcess.start();
  const home = join(app.root, 'home');
  proj = join(home, 'proj');
  outside = join(home, 'outside');
  mkdirSync(join(proj, 'src'), { recursive: true });
  mkdirSync(join(proj, 'many'));
  mkdirSync(outside);
  writeFileSync(join(proj, 'src', 'main.ts'), 'export const x = 1;\n');
  writeFileSync(join(proj, 'notes.txt'), 'first line\nsecond line\n');
  writeFileSync(join(proj, 'data.json'), '{"answer": 42}\n');
  const long = Array.from({ length: 40 }, (_, i) => (i === 29 ? 'const target = "Needle";' : `// filler ${i + 1}`)).join('\n');
  writeFileSync(join(proj, 'src', 'long.ts'), `${long}\n`);
  writeFileSync(join(proj, 'src', 'two.txt'), 'zero\nneedle on two\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n');
  for (let i = 0; i < 230; i++) writeFileSync(join(proj, 'many', `item-${String(i).padStart(3, '0')}.txt`), `needle ${i}\n`);
  git('init', '-q', '-b', 'main');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'add', '.');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', 'start');
  writeFileSync(join(proj, 'notes.txt'), 'first line\nsecond line changed\nthird line\n');
  writeFileSync(join(proj, 'untracked.txt'), 'brand new\n');
  writeFileSync(join(proj, 'pic.png'), PNG);
  writeFileSync(join(proj, 'logo.svg'), SVG);
  writeFileSync(join(outside, 'away.png'), PNG);
  await invokeNative(app, 'register_workspace', { rootPath: proj });

  ({ browser, page } = await openPage(bridge));
  page.on('worker', (w) => workers.push(w.url()));
  await presetStorage(page, { 'kestrune.workspacePath': proj, 'kestrune.theme': 'light' });
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, app.address, { language: 'en-US' });
});

after(() => closeAll({ browser, app }));

/** Closes every tab: the editor page then shows its empty state. */
async function closeAllTabs() {
  if ((await page.getByTestId('editor-tab').count()) === 0 && (await page.getByTestId('inspector').isVisible())) {
    await page.getByTestId('inspector-tab-files').click();
    if (await page.getByTestId('files-show-editor').isVisible()) await page.getByTestId('files-show-editor').click();
  }
  while ((await page.getByTestId('editor-tab').count()) > 0) await page.locator('[data-testid=editor-tab] .ed-tab-close').first().click();
}

async function showFilesTab() {
  if (!(await page.getByTestId('inspector').isVisible())) await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector-tab-files').click();
  if (await page.getByTestId('files-show-tree').isVisible()) await page.getByTestId('files-show-tree').click();
  await page.locator('[data-testid=file-tree][data-status=ready]').waitFor();
}

const row = (path) => page.locator(`[data-testid=tree-row][data-path="${path}"]`);
// The editor draws spaces as no-break spaces.
const plain = (text) => text.replace(/\u00a0/g, ' ');
const editorText = async () => plain(await page.locator('[data-testid=code-editor] .view-lines').innerText());
const saveState = () => page.getByTestId('editor-save-state').getAttribute('data-state');

test('a file opened from the tree is edited, saved with Ctrl+S, and undoing back clears the dirty dot', async () => {
  await showFilesTab();
  await row(join(proj, 'src')).click();
  await row(join(proj, 'src', 'main.ts')).click();
  await page.getByTestId('editor-loading').or(page.getByTestId('editor-workbench')).first().waitFor();
  await page.locator('[data-testid=code-editor] .view-lines').waitFor({ timeout: 30000 });
  await until('the text', async () => (await editorText()).includes('export const x = 1;'));
  assert.equal(await page.locator('[data-testid=code-editor]').getAttribute('data-language'), 'typescript');
  // From the project's own folder down, not from the disk's root.
  assert.equal((await page.getByTestId('editor-breadcrumb').innerText()).replace(/\s+/g, ''), 'proj›src›main.ts');
  assert.equal(await page.getByTestId('editor-breadcrumb').getAttribute('title'), join(proj, 'src', 'main.ts'));
  assert.equal(await page.getByTestId('editor-save-state').innerText(), 'All changes saved');
  const status = await page.getByTestId('editor-status').innerText();
  for (const part of ['TypeScript', 'Ln 1, Col 1', 'UTF-8', 'LF', 'Spaces: 2']) assert.ok(status.includes(part), status);

  await page.locator('[data-testid=code-editor] .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('// edited');
  await until('dirty', async () => (await saveState()) === 'unsaved');
  assert.equal(await page.getByTestId('editor-tab-dirty').count(), 1);
  assert.equal(await page.getByTestId('editor-save-state').innerText(), 'Unsaved');
  assert.equal(await page.getByTestId('editor-caret').innerText(), 'Ln 2, Col 10');
  await shot('en-light-dirty');

  await page.keyboard.press('Control+s');
  await until('saved', async () => (await saveState()) === 'saved');
  assert.equal(readFileSync(join(proj, 'src', 'main.ts'), 'utf8'), 'export const x = 1;\n// edited');
  assert.deepEqual(bodies('write_file_content').at(-1), { path: join(proj, 'src', 'main.ts'), content: 'export const x = 1;\n// edited' });
  assert.equal(await page.getByTestId('editor-tab-dirty').count(), 0);

  // The language workers come from the embedded assets and run under the page's policy.
  await showFilesTab();
  await row(join(proj, 'data.json')).click();
  await until('the json text', async () => (await editorText()).includes('"answer"'));

  // Typing, then undoing back to the text as read, clears the dirty dot.
  await page.locator('[data-testid=code-editor] .view-lines').click();
  await page.keyboard.type('Z');
  await until('dirty again', async () => (await page.getByTestId('editor-tab-dirty').count()) === 1);
  await page.keyboard.press('Control+z');
  await until('clean after undo', async () => (await page.getByTestId('editor-tab-dirty').count()) === 0);
  await until('the json worker', async () => workers.some((u) => /json\.worker/.test(u)));
  assert.ok(workers.every((u) => u.startsWith(app.origin)), workers.join(', '));
  await shot('en-light-tabs');
});

test('a failed save keeps the text dirty and says why', async () => {
  await showFilesTab();
  await row(join(proj, 'notes.txt')).click();
  await until('notes', async () => (await editorText()).includes('second line changed'));
  await page.locator('[data-testid=code-editor] .view-lines').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('kept');
  // A folder now stands where the file was: the write fails on the native side.
  const notes = join(proj, 'notes.txt');
  renameSync(notes, `${notes}.away`);
  mkdirSync(notes);
  try {
    await page.getByTestId('editor-save').click();
    await until('failed', async () => (await saveState()) === 'failed');
    assert.equal(await page.getByTestId('editor-save-state').innerText(), 'Failed');
    await page.getByTestId('toast').first().waitFor();
    assert.ok((await page.getByTestId('toast').first().innerText()).length > 5);
    assert.equal(await page.getByTestId('editor-tab-dirty').count(), 1);
    assert.ok((await editorText()).includes('kept'));
    await shot('en-light-save-failed');
  } finally {
    rmdirSync(notes);
    renameSync(`${notes}.away`, notes);
  }
  await page.getByTestId('editor-save').click();
  await until('saved after all', async () => (await saveState()) === 'saved');
  assert.equal(readFileSync(join(proj, 'notes.txt'), 'utf8'), 'first line\nsecond line changed\nthird line\nkept');
  for (const t of await page.getByTestId('toast').all()) await t.getByRole('button').click();
});

test('the diff review shows a modified file beside HEAD and an untracked one as all new', async () => {
  await showFilesTab();
  await row(join(proj, 'notes.txt')).click({ button: 'right' });
  await page.getByTestId('ctx-open-diff').click();
  await page.getByTestId('diff-review').waitFor({ timeout: 30000 });
  const side = async (which) => plain(await page.locator(`[data-testid=diff-review] .editor.${which} .view-lines`).innerText());
  await until('both sides', async () => (await side('original')).includes('second line') && (await side('modified')).includes('third line'));
  assert.ok(!(await side('original')).includes('third line'));
  assert.deepEqual(bodies('git_show_file').at(-1), { path: proj, filePath: join(proj, 'notes.txt'), revision: 'HEAD' });
  await shot('en-light-diff');

  await showFilesTab();
  await row(join(proj, 'untracked.txt')).click({ button: 'right' });
  await page.getByTestId('ctx-open-diff').click();
  await page.locator(`[data-testid=diff-review][data-path="${join(proj, 'untracked.txt')}"]`).waitFor();
  await until('the new side', async () => (await side('modified')).includes('brand new'));
  assert.equal((await side('original')).trim(), '');

  // Opening a file normally from the tree closes the review.
  await showFilesTab();
  await row(join(proj, 'data.json')).click();
  await page.getByTestId('code-editor').waitFor();
  assert.equal(await page.getByTestId('diff-review').count(), 0);
});

test('pictures preview: a PNG through the bridge, an SVG from its own text, nothing outside the workspace', async () => {
  await showFilesTab();
  await row(join(proj, 'pic.png')).click();
  const img = page.getByTestId('image-preview-img');
  await img.waitFor();
  await until('the png drawn', async () => (await img.evaluate((i) => i.complete && i.naturalWidth)) === 1);
  assert.match(await img.getAttribute('src'), /^\/workspace-image\?path=/);
  assert.ok(!bodies('read_file_content').some((b) => b.path.endsWith('pic.png')), 'the picture bytes are never read as text');
  assert.match(await page.getByTestId('image-preview').innerText(), /Image preview[\s\S]*Read only/);

  await showFilesTab();
  await row(join(proj, 'logo.svg')).click();
  await until('the svg drawn', async () => (await img.evaluate((i) => i.complete && i.naturalWidth)) === 40);
  assert.match(await img.getAttribute('src'), /^data:image\/svg\+xml/);
  await shot('en-light-image');

  refusalsAsked = true;
  const status = await page.evaluate(async ([inside, away, svg]) => {
    const get = async (p) => {
      const r = await fetch(`/workspace-image?path=${encodeURIComponent(p)}`);
      return [r.status, r.headers.get('content-type'), r.headers.get('x-content-type-options')];
    };
    return [await get(inside), await get(away), await get(svg)];
  }, [join(proj, 'pic.png'), join(outside, 'away.png'), join(proj, 'logo.svg')]);
  await new Promise((r) => setTimeout(r, 500));
  refusalsAsked = false;
  assert.deepEqual(status, [
    [200, 'image/png', 'nosniff'],
    [404, 'text/plain', 'nosniff'],
    [404, 'text/plain', 'nosniff'],
  ]);
});

test('a new file is saved through the in-page picker into the workspace, never into the process folder', async () => {
  await closeAllTabs();
  await page.getByTestId('nav-projects').click();
  await page.getByTestId('project-row').first().click();
  await page.getByTestId('editor-empty').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('editor-empty').innerText(), /No open files/);
  await shot('en-light-empty');
  await page.getByTestId('editor-new-file').click();
  const tab = page.getByTestId('editor-tab').first();
  await until('the untitled tab', async () => /^Untitled-\d+\.txt$/.test((await tab.getAttribute('data-path')) ?? ''));
  const name = await tab.getAttribute('data-path');
  await page.locator('[data-testid=code-editor] .view-lines').click();
  await page.keyboard.type('hello new file');

  // Cancelled: nothing written, the tab as it was.
  await page.keyboard.press('Control+s');
  await page.getByTestId('file-picker').waitFor();
  assert.equal(await page.getByTestId('file-picker').getAttribute('data-mode'), 'save');
  await page.keyboard.press('Escape');
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  assert.equal(await tab.getAttribute('data-path'), name);
  assert.equal(await tab.getAttribute('data-dirty'), 'true');

  await page.getByTestId('editor-save').click();
  await page.getByTestId('file-picker').waitFor();
  await until('the workspace folder', async () => (await page.getByTestId('picker-path').inputValue()) === proj);
  await page.getByTestId('picker-confirm').click();
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  const saved = join(proj, name);
  await until('the saved tab', async () => (await page.getByTestId('editor-tab').first().getAttribute('data-path')) === saved);
  assert.equal(readFileSync(saved, 'utf8'), 'hello new file');
  assert.equal(await page.getByTestId('editor-tab').first().getAttribute('data-dirty'), 'false');
  assert.deepEqual(cwdUntitled(), []);
  assert.ok(!existsSync(join(app.root, name)));
  await shot('en-light-saved-new');
});

test('search finds names and contents with glob, exclude, regex and case, 50 rows at a time, and opens a hit at its line', async () => {
  // The inspector was last left on its changes: a hit must still open in the editor.
  await page.getByTestId('nav-welcome').click();
  if (!(await page.getByTestId('inspector').isVisible())) await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector-more').click();
  await page.getByTestId('inspector-more-diff').click();
  await until('the changes tab', async () => (await page.getByTestId('inspector').getAttribute('data-tab')) === 'diff');
  await page.getByTestId('nav-search').click();
  await page.getByTestId('search-page').waitFor();
  assert.equal(await page.getByTestId('search-hint').innerText(), 'Type a name or some text, then press Enter.');
  // A blank query sends nothing.
  await page.getByTestId('search-query').fill('   ');
  await page.getByTestId('search-query').press('Enter');
  assert.equal(bodies('search_files').length, 0);

  await page.getByTestId('search-query').fill('item-');
  await page.getByTestId('search-query').press('Enter');
  await until('50 rows', async () => (await page.getByTestId('search-row').count()) === 50);
  assert.deepEqual(bodies('search_files').at(-1), {
    rootPath: proj,
    query: 'item-',
    maxResults: 200,
    options: { exclude: ['node_modules', 'dist', 'target', '.git'], regex: false, caseSensitive: false },
  });
  assert.equal(await page.getByTestId('search-count').innerText(), '200 results');
  for (const count of [100, 150, 200]) {
    assert.equal(await page.getByTestId('search-more').innerText(), 'Show more · 50');
    await page.getByTestId('search-more').click();
    await until(`${count} rows`, async () => (await page.getByTestId('search-row').count()) === count);
  }
  assert.equal(await page.getByTestId('search-more').count(), 0);
  await shot('en-light-search-names');

  // Content mode with options: a change searches again by itself.
  await page.getByTestId('search-mode-content').click();
  await page.getByTestId('search-options-toggle').click();
  await page.getByTestId('search-glob').fill('**/*.ts');
  await page.getByTestId('search-query').fill('Needle');
  await until('the ts hit', async () => {
    const rows = await page.getByTestId('search-row').evaluateAll((r) => r.map((x) => x.dataset.path));
    return rows.length === 1 && rows[0] === join(proj, 'src', 'long.ts');
  });
  assert.deepEqual(bodies('search_content').at(-1).options, { glob: '**/*.ts', exclude: ['node_modules', 'dist', 'target', '.git'], regex: false, caseSensitive: false });
  await page.getByTestId('search-glob').fill('');
  await page.getByTestId('search-case').check();
  await page.getByTestId('search-exclude').fill(' node_modules , ,many ');
  await until('case and exclude', async () => {
    const b = bodies('search_content').at(-1);
    return b.options.caseSensitive && b.options.exclude.join() === 'node_modules,many' && !('glob' in b.options);
  });
  await until('only the capital hit', async () => (await page.getByTestId('search-row').count()) === 1);
  assert.equal(await page.getByTestId('search-count').innerText(), '1 result');
  await page.getByTestId('search-case').uncheck();
  await page.getByTestId('search-regex').check();
  await page.getByTestId('search-query').fill('ne+dle on');
  await until('the regex hit', async () => {
    const rows = await page.getByTestId('search-row').evaluateAll((r) => r.map((x) => `${x.dataset.path}:${x.dataset.line}`));
    return rows.length === 1 && rows[0] === `${join(proj, 'src', 'two.txt')}:2`;
  });
  assert.equal(bodies('search_content').at(-1).options.regex, true);
  // The hit's preview loads after its row shows.
  const previewLines = () => page.locator('[data-testid=search-preview-lines] > div').evaluateAll((r) => r.map((x) => [Number(x.dataset.line), x.classList.contains('hit')]));
  await until('the preview of the hit', async () => (await previewLines()).length > 0);
  assert.deepEqual(await previewLines(), [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => [n, n === 2]));
  await shot('en-light-search-content');

  // Opening a hit puts the caret on its line.
  await page.getByTestId('search-regex').uncheck();
  await page.getByTestId('search-query').fill('target');
  await until('the target hit', async () => {
    const rows = await page.getByTestId('search-row').evaluateAll((r) => r.map((x) => `${x.dataset.path}:${x.dataset.line}`));
    return rows.length === 1 && rows[0] === `${join(proj, 'src', 'long.ts')}:30`;
  });
  await page.getByTestId('search-open').click();
  await page.getByTestId('code-editor').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('inspector').getAttribute('data-tab'), 'files');
  await shot('en-light-hit-opened');
  await until('caret on line 30', async () => (await page.getByTestId('editor-caret').innerText()) === 'Ln 30, Col 1');
  assert.equal(await page.locator('[data-testid=code-editor]').getAttribute('data-language'), 'typescript');
});

test('the screens in Chinese and dark at both sizes', async () => {
  await page.evaluate(() => {
    localStorage.setItem('kestrune.locale', 'zh-CN');
    localStorage.setItem('kestrune.theme', 'dark');
  });
  await signIn(page, app.address, { language: 'zh-CN' });
  // A reload forgets the open tabs.
  await closeAllTabs();
  for (const [w, h] of [
    [1440, 900],
    [900, 700],
  ]) {
    // Whether the sidebar shows is asked below: the layout must have taken the new width first.
    await resizeWindow(page, { width: w, height: h });
    const nav = async (id) => {
      // In a narrow window the sidebar is a drawer behind the title bar's button.
      if (!(await page.getByTestId(id).isVisible())) await page.getByTestId('titlebar-sidebar').click();
      await page.getByTestId(id).click();
    };
    await nav('nav-projects');
    await page.getByTestId('project-row').first().click();
    await page.getByTestId('editor-workbench').or(page.getByTestId('editor-empty')).first().waitFor({ timeout: 30000 });
    await closeAllTabs();
    await page.getByTestId('editor-empty').waitFor({ timeout: 30000 });
    assert.match(await page.getByTestId('editor-empty').innerText(), /暂无打开的文件/);
    assert.doesNotMatch(await page.getByTestId('editor-empty').innerText(), /[A-Za-z]{3,}/);
    await shot(`zh-dark-empty-${w}`);
    await page.getByTestId('editor-new-file').click();
    await page.locator('[data-testid=code-editor] .view-lines').waitFor({ timeout: 30000 });
    const bg = await page.locator('[data-testid=code-editor] .monaco-editor-background').first().evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(bg, 'rgb(18, 18, 21)');
    assert.equal(await page.getByTestId('editor-save-state').innerText(), '已保存当前更改');
    await shot(`zh-dark-editor-${w}`);
    await nav('nav-search');
    await page.getByTestId('search-query').fill('item-00');
    await page.getByTestId('search-query').press('Enter');
    await until('rows', async () => (await page.getByTestId('search-row').count()) > 0);
    const text = await page.getByTestId('search-page').innerText();
    assert.doesNotMatch(text.replace(/item-\d+\.txt|many\/|\.txt|proj|plaintext/g, ''), /\b(Search|Files|Content|Options|results|Preview|Open)\b/);
    await shot(`zh-dark-search-${w}`);
  }
  assert.deepEqual(errors.filter((e) => /Content Security Policy|Refused/i.test(e)), []);
});

test('the status bar and the breadcrumb in both languages and sizes: the page’s words, from the project, whole names only', async () => {
  const deep = join(proj, 'src', 'a-rather-long-folder-name', 'another-long-folder-name', 'deeper-still-and-longer');
  mkdirSync(deep, { recursive: true });
  writeFileSync(join(deep, 'calc.py'), 'def add(a, b):\n    return a + b\n');
  const TEXTS = {
    'en-US': { caret: 'Ln 1, Col 1', indent: 'Spaces: 2' },
    'zh-CN': { caret: '行 1，列 1', indent: '空格：2' },
  };
  for (const [lang, T] of Object.entries(TEXTS)) {
    await page.evaluate((l) => {
      localStorage.setItem('kestrune.locale', l);
      localStorage.setItem('kestrune.theme', 'light');
    }, lang);
    await signIn(page, app.address, { language: lang });
    for (const size of [
      { width: 1440, height: 900 },
      { width: 900, height: 700 },
    ]) {
      await resizeWindow(page, size);
      await closeAllTabs();
      await showFilesTab();
      for (const folder of [join(proj, 'src'), join(proj, 'src', 'a-rather-long-folder-name'), join(proj, 'src', 'a-rather-long-folder-name', 'another-long-folder-name'), deep]) {
        if ((await row(join(deep, 'calc.py')).count()) === 0 && (await row(folder).getAttribute('aria-expanded')) !== 'true') await row(folder).click();
      }
      await row(join(deep, 'calc.py')).click();
      await page.locator('[data-testid=code-editor] .view-lines').waitFor({ timeout: 30000 });
      const status = page.getByTestId('editor-status');
      await until('the caret shown', async () => (await page.getByTestId('editor-caret').innerText()) === T.caret);
      const text = await status.innerText();
      assert.ok(text.includes('Python') && text.includes(T.indent), text);
      // Besides the names of the language, the encoding and the line ends, no word of English.
      if (lang === 'zh-CN') assert.doesNotMatch(text.replace(/Python|UTF-8|LF/g, ''), /[A-Za-z]{2,}/);
      // The breadcrumb starts at the project; in the inspector's narrow column leading folders give
      // way to one "…" as whole names, and no name is shown cut.
      const crumb = page.getByTestId('editor-breadcrumb');
      const names = await crumb.locator('.ed-crumb-name').allInnerTexts();
      assert.equal(names.at(-1), 'calc.py');
      assert.ok(names[0] === 'proj' || names[0] === '…', names.join(' › '));
      const full = ['proj', 'src', 'a-rather-long-folder-name', 'another-long-folder-name', 'deeper-still-and-longer', 'calc.py'];
      for (const name of names) assert.ok(name === '…' || full.includes(name), `${name} is a whole name`);
      const cut = await crumb.evaluate((nav) => ({
        nav: nav.scrollWidth > nav.clientWidth + 1,
        names: [...nav.querySelectorAll('.ed-crumb-name')].filter((n) => n.scrollWidth > n.clientWidth + 1).map((n) => n.textContent),
      }));
      assert.deepEqual(cut, { nav: false, names: [] });
      if (names.includes('…')) assert.ok(names.length < full.length);
      await shot(`status-breadcrumb-${lang}-${size.width}`);
    }
  }
});

test('no page errors and no policy violations', () => {
  assert.deepEqual(errors, []);
});
