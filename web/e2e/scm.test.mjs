// The source control page and the inspector's git and diff tabs in a real browser against the real
// binary, on git repositories the test makes, with a stand-in GitHub program first on PATH that
// prints recorded JSON.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess, newDataRoot } from './app-process.mjs';
import { bridgeRecorder, invokeNative, pickWorkspaceFolder, presetStorage, screenshots, signIn, closeAll, openPage } from './support.mjs';

let app, browser, page, home, proj, many, outside, ghLog, dataRoot;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors, bodies, until } = bridge;
const shot = (name) => page.screenshot({ path: join(screenshots, `scm-${name}.png`) });
const gitIn = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, encoding: 'utf8' });
const git = (...args) => gitIn(proj, ...args);
const rows = (group) => page.locator(`[data-testid=scm-row][data-group=${group}]`);
// git rewrites a restored file by removing it first: a read between the two finds nothing.
const contentOf = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};
const rowPaths = (group) => rows(group).evaluateAll((els) => els.map((e) => e.dataset.path));

// The list as "gh" prints it, its times counted back from `now`: written again right before the
// list is asked for, so that "5m ago" still holds however long the tests before it took.
const prList = (now) => [
  { number: 12, title: 'Fix the parser', author: { login: 'ann' }, state: 'OPEN', isDraft: false, updatedAt: new Date(now - 3 * 3600e3).toISOString(), headRefName: 'fix-parser' },
  { number: 120, title: 'Add <b>bold</b> docs', author: { name: 'Bob' }, state: 'MERGED', isDraft: false, updatedAt: new Date(now - 2 * 86400e3).toISOString(), headRefName: 'docs' },
  { number: 7, title: 'Draft idea', author: 'carol', state: 'OPEN', isDraft: true, updatedAt: new Date(now - 5 * 60e3).toISOString(), headRefName: 'idea' },
];
const PRS = prList(Date.now());
const VIEW12 = {
  number: 12, title: 'Fix the parser', body: 'Body with <script>alert(1)</script> as text\nsecond line', author: { login: 'ann' }, state: 'OPEN',
  baseRefName: 'main', headRefName: 'fix-parser', additions: 30, deletions: 4, changedFiles: 3, url: 'https://example.com/pr/12', updatedAt: PRS[0].updatedAt,
};

before(async () => {
  const root = newDataRoot('kestrune-scm-');
  dataRoot = root;
  home = join(root, 'home');
  proj = join(home, 'proj');
  many = join(home, 'many');
  outside = join(home, 'outside');
  for (const d of [join(proj, 'src', 'deep'), many, outside, join(root, 'bin')]) mkdirSync(d, { recursive: true });
  // The stand-in: "pr list" prints the recorded list (the review filter a reply that is no list),
  // "pr view 12" the recorded view, any other view text that is not JSON.
  // The app's git commits as this identity (its HOME is the data root's).
  writeFileSync(join(home, '.gitconfig'), '[user]\n\tname = Tester\n\temail = tester@example.com\n');
  ghLog = join(root, 'gh-args.txt');
  writeFileSync(join(root, 'list.json'), JSON.stringify(PRS));
  writeFileSync(join(root, 'view.json'), JSON.stringify(VIEW12));
  writeFileSync(
    join(root, 'bin', 'gh'),
    `#!/bin/sh\necho "$@" >> '${ghLog}'\ncase "$*" in\n  *review-requested*) echo '{"message":"not a list"}' ;;\n  "pr list"*) cat '${join(root, 'list.json')}' ;;\n  "pr view 12 "*) cat '${join(root, 'view.json')}' ;;\n  *) echo '<html>oops' ;;\nesac\n`,
  );
  chmodSync(join(root, 'bin', 'gh'), 0o755);

  writeFileSync(join(proj, 'old-name.txt'), 'renamed content\n');
  writeFileSync(join(proj, 'twice.txt'), 'one\n');
  writeFileSync(join(proj, 'long.txt'), 'start\n');
  writeFileSync(join(proj, 'src', 'deep', 'keep.ts'), 'export const keep = 1;\n');
  git('init', '-q', '-b', 'main');
  git('add', '.');
  git('commit', '-q', '-m', 'first commit');
  git('branch', 'feature');
  git('mv', 'old-name.txt', 'new-name.txt');
  writeFileSync(join(proj, 'twice.txt'), 'one\ntwo\n');
  git('add', 'twice.txt');
  writeFileSync(join(proj, 'twice.txt'), 'one\ntwo\nthree\n');
  writeFileSync(join(proj, 'long.txt'), `${Array.from({ length: 2500 }, (_, i) => `line ${i + 1}`).join('\n')}\n`);
  writeFileSync(join(proj, 'src', 'deep', 'keep.ts'), 'export const keep = 2;\n');
  writeFileSync(join(proj, 'fresh.txt'), 'new file\n');
  gitIn(many, 'init', '-q', '-b', 'main');
  for (let i = 0; i < 250; i++) writeFileSync(join(many, `f-${String(i).padStart(3, '0')}.txt`), `${i}\n`);

  app = await AppProcess.start({ root, env: { PATH: `${join(root, 'bin')}:${process.env.PATH}` } });
  for (const folder of [proj, many, outside, join(proj, 'src')]) await invokeNative(app, 'register_workspace', { rootPath: folder });
  ({ browser, page } = await openPage(bridge));
  page.on('dialog', (d) => void d.accept());
  await presetStorage(page, { 'kestrune.workspacePath': proj, 'kestrune.theme': 'light' });
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, app.address, { language: 'en-US' });
});

after(() => closeAll({ browser, app, folders: [dataRoot] }));

/** Makes `folder` the workspace through the welcome page's folder picker, then opens `nav`. */
async function chooseFolder(folder, nav = 'nav-source-control') {
  await page.getByTestId('nav-welcome').click();
  await pickWorkspaceFolder(page, folder);
  await until('the folder chosen', async () => (await page.evaluate(() => localStorage.getItem('kestrune.workspacePath'))) === folder);
  if (nav) await page.getByTestId(nav).click();
}

test('the changes view groups a rename, a file staged and edited again and untracked files, and asks for the right diffs', async () => {
  await page.getByTestId('nav-source-control').click();
  await page.getByTestId('scm-changes').waitFor();
  await until('the rows', async () => (await page.getByTestId('scm-row').count()) === 6);
  // Status, branches and the log of 50 went out together.
  assert.deepEqual(bodies('git_log').at(-1), { path: proj, maxCount: 50 });
  assert.ok(bodies('git_branches').length >= 1);
  assert.deepEqual(await rowPaths('staged'), ['new-name.txt', 'twice.txt']);
  assert.deepEqual((await rowPaths('changes')).sort(), ['long.txt', 'src/deep/keep.ts', 'twice.txt']);
  assert.deepEqual(await rowPaths('untracked'), ['fresh.txt']);
  const letters = await page.getByTestId('scm-row').evaluateAll((els) => els.map((e) => `${e.dataset.group}:${e.querySelector('[data-testid=scm-letter]').textContent}:${e.querySelector('.scm-letter').className.split(' ').pop()}`));
  assert.ok(letters.includes('staged:R:scm-letter-renamed'), letters.join());
  assert.ok(letters.includes('untracked:?:scm-letter-untracked'), letters.join());
  assert.equal(await page.locator('[data-testid=scm-row][data-path="src/deep/keep.ts"] .scm-folder').textContent(), 'src/deep');
  assert.equal(await page.getByTestId('scm-branch').textContent(), 'main');
  assert.equal((await page.getByTestId('scm-head-sha').textContent()).length, 7);
  assert.equal(await page.getByTestId('scm-staged-count').textContent(), '2 staged');

  // The rename asks with both paths; the twice-changed file staged, then unstaged.
  await rows('staged').filter({ hasText: 'new-name.txt' }).locator('.scm-row-main').click();
  await bridge.waitForCall('git_diff', (c) => JSON.parse(c.body).file === 'new-name.txt');
  assert.deepEqual(bodies('git_diff').at(-1), { path: proj, staged: true, file: 'new-name.txt', origFile: 'old-name.txt' });
  await rows('staged').filter({ hasText: 'twice.txt' }).locator('.scm-row-main').click();
  await until('the staged diff', async () => (await page.getByTestId('scm-diff-line').allTextContents()).join('|') === ' one|+two');
  await rows('changes').filter({ hasText: 'twice.txt' }).locator('.scm-row-main').click();
  await until('the unstaged diff', async () => (await page.getByTestId('scm-diff-line').allTextContents()).join('|') === ' one| two|+three');
  assert.deepEqual(bodies('git_diff').at(-1), { path: proj, staged: false, file: 'twice.txt', origFile: null });
  assert.equal(await page.getByTestId('scm-hunk-head').first().textContent(), '@@ -1,2 +1,3 @@');

  // 2500 new lines: 2000 shown and the line-limit notice.
  await rows('changes').filter({ hasText: 'long.txt' }).locator('.scm-row-main').click();
  await until('2000 lines', async () => (await page.getByTestId('scm-diff-line').count()) === 2000);
  assert.equal(await page.getByTestId('scm-diff-notice').textContent(), 'The diff has more than 2000 lines and was cut.');
  await page.getByTestId('scm-history-toggle').click();
  assert.match(await page.getByTestId('scm-log-entry').first().textContent(), /first commit.*just now|first commit.*m ago/);
  await shot('changes-light');
  assert.deepEqual(errors, []);
});

test('stage, unstage, discard after the question, commit trimmed with Ctrl+Enter and checkout', async () => {
  // Untracked rows offer no discard.
  assert.equal(await rows('untracked').locator('[data-testid=scm-row-discard]').count(), 0);
  await rows('untracked').locator('[data-testid=scm-row-toggle]').click();
  await until('fresh.txt staged', async () => (await rowPaths('staged')).includes('fresh.txt'));
  assert.deepEqual(bodies('git_stage').at(-1), { path: proj, files: ['fresh.txt'] });
  await page.getByTestId('scm-bulk-staged').click();
  await until('the group unstaged', async () => !(await rowPaths('staged')).some((p) => ['fresh.txt', 'twice.txt', 'new-name.txt'].includes(p)));
  assert.deepEqual(bodies('git_unstage').at(-1).files.sort(), ['fresh.txt', 'new-name.txt', 'twice.txt']);

  // Discard: the question names the path; Cancel keeps the change, Discard drops it.
  const keep = rows('changes').filter({ hasText: 'keep.ts' });
  await keep.locator('[data-testid=scm-row-discard]').click();
  assert.equal(await page.getByTestId('confirm-dialog').locator('p').textContent(), 'Discard the changes to src/deep/keep.ts? This cannot be undone.');
  await shot('discard-question');
  await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(readFileSync(join(proj, 'src', 'deep', 'keep.ts'), 'utf8'), 'export const keep = 2;\n');
  await keep.locator('[data-testid=scm-row-discard]').click();
  await page.getByTestId('confirm-ok').click();
  await until('keep.ts restored', () => contentOf(join(proj, 'src', 'deep', 'keep.ts')) === 'export const keep = 1;\n');
  assert.deepEqual(bodies('git_discard').at(-1), { path: proj, files: ['src/deep/keep.ts'] });
  // The reload drops the row; rows below it move up.
  await until('the keep.ts row gone', async () => (await keep.count()) === 0);

  // Commit: disabled without a message or without anything staged; sent trimmed.
  await rows('changes').filter({ hasText: 'twice.txt' }).locator('[data-testid=scm-row-toggle]').click();
  await until('twice staged', async () => (await rowPaths('staged')).includes('twice.txt'));
  assert.equal(await page.getByTestId('scm-commit').isDisabled(), true);
  await page.getByTestId('scm-commit-message').fill('  Add a third line  \n');
  await page.getByTestId('scm-commit-message').press('Control+Enter');
  await until('committed', () => git('log', '-1', '--format=%s').trim() === 'Add a third line');
  assert.equal(bodies('git_commit').at(-1).message, 'Add a third line');
  await until('the field emptied', async () => (await page.getByTestId('scm-commit-message').inputValue()) === '');

  // Checkout from the branch list; the current branch cannot be chosen.
  await page.getByTestId('scm-branch').click();
  const items = page.getByTestId('scm-branch-item');
  assert.equal(await items.filter({ hasText: 'main' }).isDisabled(), true);
  await shot('branches');
  await items.filter({ hasText: 'feature' }).click();
  await until('on feature', async () => (await page.getByTestId('scm-branch').textContent()) === 'feature');
  assert.deepEqual(bodies('git_checkout_branch').at(-1), { path: proj, name: 'feature' });
  // Pull without a remote: the error text inline.
  await page.getByTestId('scm-pull').click();
  await page.getByTestId('scm-change-error').waitFor();
  assert.ok((await page.getByTestId('scm-change-error').textContent()).length > 0);
  assert.deepEqual(errors, []);
});

test('250 changed files show 200 rows and 50 more; a plain folder inside a repository and one outside any repository', async () => {
  await chooseFolder(many);
  await until('200 rows', async () => (await page.getByTestId('scm-row').count()) === 200);
  assert.equal(await page.getByTestId('scm-show-more').textContent(), 'Show more · 50');
  await page.getByTestId('scm-show-more').click();
  await until('250 rows', async () => (await page.getByTestId('scm-row').count()) === 250);
  assert.equal(await page.getByTestId('scm-show-more').count(), 0);

  // A plain folder inside the repository is not worked on: the one above it is only named.
  await chooseFolder(join(proj, 'src'));
  await page.getByTestId('scm-load-error').waitFor();
  assert.equal(
    await page.getByTestId('scm-inside-repository').textContent(),
    `This folder is inside the Git repository at ${proj}. Source control works when that folder is opened.`,
  );
  assert.equal(await page.getByTestId('scm-row').count(), 0);
  assert.equal(bodies('git_status').at(-1).path, join(proj, 'src'));
  await shot('folder-inside-a-repository');

  await chooseFolder(outside);
  await page.getByTestId('scm-load-error').waitFor();
  assert.equal(await page.locator('.scm-error-title').textContent(), 'The current folder is not a Git repository.');
  await shot('not-a-repository');
  await page.setViewportSize({ width: 900, height: 700 });
  await shot('not-a-repository-900');
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.getByTestId('scm-refresh').click();
  await page.getByTestId('scm-load-error').waitFor();
  await chooseFolder(proj);
  await page.getByTestId('scm-row').first().waitFor();
  assert.deepEqual(errors, []);
});

test('a folder inside a repository is named as such even when its status answers after the branches and the log', async () => {
  // The three calls of a load run side by side; the status is held until the other two have answered.
  const inside = join(proj, 'src');
  const answered = (name) => page.waitForResponse((r) => r.url().endsWith(`/invoke/${name}`) && JSON.parse(r.request().postData() ?? '{}').path === inside);
  const others = Promise.all([answered('git_branches'), answered('git_log')]);
  await page.route('**/invoke/git_status', async (route) => {
    await others;
    await route.continue();
  });
  try {
    await chooseFolder(inside);
    await page.getByTestId('scm-inside-repository').waitFor();
    assert.equal((await others).every((r) => r.status() !== 200), true);
  } finally {
    await page.unroute('**/invoke/git_status');
  }
  await chooseFolder(proj);
  await page.getByTestId('scm-row').first().waitFor();
});

test('pull requests: filters, the local search, a reply that is no list, the detail as text and its address', async () => {
  writeFileSync(join(dataRoot, 'list.json'), JSON.stringify(prList(Date.now())));
  await page.getByTestId('scm-view-pullRequests').click();
  await until('three rows', async () => (await page.getByTestId('scm-pr-row').count()) === 3);
  assert.deepEqual(bodies('gh_pr_list').at(-1), { root: proj, filter: 'all' });
  const meta = await page.locator('.scm-pr-meta').allTextContents();
  assert.deepEqual(meta, ['ann · fix-parser · 3h ago · Open', 'Bob · docs · 2d ago · Merged', 'carol · idea · 5m ago · Draft']);
  for (const [query, expected] of [['12', 2], ['#12', 2], ['#120', 1], ['bob', 1], ['parser', 1], ['zzz', 0]]) {
    await page.getByTestId('scm-pr-search').fill(query);
    await until(`${query} finds ${expected}`, async () => (await page.getByTestId('scm-pr-row').count()) === expected);
  }
  await page.getByTestId('scm-pr-empty').waitFor();
  await page.getByTestId('scm-pr-search').fill('');

  await page.getByTestId('scm-pr-row').first().click();
  await page.getByTestId('scm-pr-text').waitFor();
  assert.equal(await page.getByTestId('scm-pr-text').textContent(), VIEW12.body);
  assert.equal(await page.locator('.scm-pr-detail script').count(), 0);
  await shot('pr-detail-light');
  await page.getByTestId('scm-pr-open').click();
  await bridge.waitForCall('plugin:shell|open');
  assert.deepEqual(bodies('plugin:shell|open').at(-1), { path: 'https://example.com/pr/12' });

  // Not JSON: the parse error in the detail.
  await page.getByTestId('scm-pr-row').nth(1).click();
  await page.getByTestId('scm-pr-detail-error').waitFor();
  assert.match(await page.getByTestId('scm-pr-detail-error').textContent(), /JSON|Unexpected/);

  // The review filter's reply is no list: an empty list.
  await page.getByTestId('scm-pr-filter-review').click();
  await page.getByTestId('scm-pr-empty').waitFor();
  assert.deepEqual(bodies('gh_pr_list').at(-1), { root: proj, filter: 'review' });
  await page.getByTestId('scm-pr-filter-mine').click();
  await until('mine listed', async () => (await page.getByTestId('scm-pr-row').count()) === 3);
  assert.match(readFileSync(ghLog, 'utf8'), /--author @me|author/);
  assert.deepEqual(errors, []);
});

test('the inspector git tab: checkpoint in the current language, untrimmed commit, context menu; the diff tab follows the tree', async () => {
  await page.getByTestId('nav-welcome').click();
  if (!(await page.getByTestId('inspector').isVisible())) await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector-tab-git').click();
  await page.getByTestId('inspector-git').waitFor();
  await until('git rows', async () => (await page.getByTestId('inspector-git-row').count()) > 0);
  assert.deepEqual(bodies('git_log').at(-1), { path: proj, maxCount: 30 });
  assert.equal(await page.getByTestId('inspector-git-branch').textContent(), 'feature');
  await shot('inspector-git-light');

  // The context menu's discard asks in the browser's box (accepted here).
  const committed = git('show', 'HEAD:twice.txt');
  writeFileSync(join(proj, 'twice.txt'), 'one\ntwo\nthree\nfour\n');
  await page.getByTestId('inspector-git-refresh').click();
  const twice = page.locator('[data-testid=inspector-git-row][data-path="twice.txt"]');
  await twice.waitFor();
  await twice.click({ button: 'right' });
  await page.getByTestId('inspector-git-menu').waitFor();
  await page.getByTestId('inspector-git-menu-discard').click();
  await until('twice.txt restored', () => contentOf(join(proj, 'twice.txt')) === committed);

  // The commit message goes as typed.
  writeFileSync(join(proj, 'note.md'), 'note\n');
  await page.getByTestId('inspector-git-refresh').click();
  await page.locator('[data-testid=inspector-git-row][data-path="note.md"]').waitFor();
  await page.locator('[data-testid=inspector-git-row][data-path="note.md"] [data-testid=inspector-git-toggle]').click();
  await until('note staged', async () => (await page.getByTestId('inspector-git-group-stagedChanges').count()) === 1);
  await page.getByTestId('inspector-git-message').fill('Note with blanks   ');
  await page.getByTestId('inspector-git-commit').click();
  await bridge.waitForCall('git_commit', (c) => JSON.parse(c.body).message === 'Note with blanks   ');

  // The diff tab: the changed file's hunks, stage and discard.
  writeFileSync(join(proj, 'long.txt'), 'start\nmore\n');
  // The view menu's review item opens the diff tab (it then joins the tab strip).
  await page.getByTestId('menu-view').click();
  await page.getByTestId('menuitem-toggleReviewPanel').click();
  await until('the diff file', async () => (await page.getByTestId('inspector-diff-file').count()) > 0);
  await page.locator('[data-testid=inspector-diff-file][data-path="long.txt"]').click();
  await until('its lines', async () => (await page.locator('[data-testid=inspector-diff] [data-testid=scm-diff-line]').allTextContents()).join('|').includes('+more'));
  assert.ok(bodies('git_diff').some((b) => b.path === proj && b.file === undefined));
  // Polled while shown: an edit appears without a click.
  writeFileSync(join(proj, 'polled.txt'), 'appears\n');
  await until('the polled file', async () => (await page.locator('[data-testid=inspector-diff-file][data-path="polled.txt"]').count()) === 1, 12000);
  await page.locator('[data-testid=inspector-diff-file][data-path="polled.txt"]').click();
  assert.equal(await page.getByTestId('inspector-diff-discard').isDisabled(), true);
  // Git leaves an untracked file out of the tree's diff: its text shows as added lines all the same.
  await until('the new file as added lines', async () => (await page.locator('[data-testid=inspector-diff] [data-testid=scm-diff-line]').allTextContents()).includes('+appears'));
  assert.ok(bodies('git_diff').some((b) => b.path === proj && b.file === 'polled.txt'));
  assert.equal(await page.locator('[data-testid=inspector-diff] .frame-empty').count(), 0);
  assert.match(await page.getByTestId('inspector-diff-count').textContent(), /^\d+ files? changed$/);
  await shot('inspector-diff-light');

  // The checkpoint: one stage of every file, then the commit named in the language shown.
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  if (!(await page.getByTestId('inspector').isVisible())) await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector-tab-git').click();
  await until('git rows again', async () => (await page.getByTestId('inspector-git-row').count()) > 0);
  const stages = bodies('git_stage').length;
  await page.getByTestId('inspector-git-checkpoint').click();
  await until('checkpoint committed', () => git('log', '-1', '--format=%s').trim() === '创建 Git 检查点/提交');
  assert.equal(bodies('git_stage').length, stages + 1);
  await shot('inspector-git-zh');
  assert.deepEqual(errors, []);
});

test('both themes and languages of the page', async () => {
  writeFileSync(join(proj, 'long.txt'), 'start\nchanged again\n');
  writeFileSync(join(proj, 'zh.txt'), 'new\n');
  await page.evaluate(() => localStorage.setItem('kestrune.theme', 'dark'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  await page.getByTestId('nav-source-control').click();
  await page.getByTestId('scm-changes').waitFor();
  await page.getByTestId('scm-history-toggle').click();
  await page.getByTestId('scm-row').first().waitFor();
  await page.getByTestId('scm-row').first().locator('.scm-row-main').click();
  await page.getByTestId('scm-diff-line').first().waitFor();
  // The interface's own words, without the repository's data (names, messages, diff lines).
  const text = await page.getByTestId('source-control-page').evaluate((el) => {
    const copy = el.cloneNode(true);
    for (const data of copy.querySelectorAll('.scm-diff, .scm-name, .scm-folder, .scm-commit-message, .scm-commit-meta, .scm-branch, .scm-diff-title, .scm-sha')) data.remove();
    return copy.textContent;
  });
  assert.ok(!/[A-Za-z]{2,}/.test(text.replace(/Git/g, '')), text);
  await shot('changes-zh-dark');
  await page.setViewportSize({ width: 900, height: 700 });
  await shot('changes-zh-dark-900');
  await page.getByTestId('scm-view-pullRequests').click();
  await page.getByTestId('scm-pr-row').first().click();
  await page.getByTestId('scm-pr-text').waitFor();
  await shot('pr-zh-dark-900');
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(errors, []);
});
