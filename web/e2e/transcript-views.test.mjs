// The transcript's views over a stored thread, in a real browser against the real binary, in both
// languages at 1440×900 and 900×700: "Detailed" unfolds the tool rows already on screen and shows
// what an edit wrote, and a failed read there as the same sentence the normal view gives, its
// arguments by name and no empty result; "Summary" keeps the file change with the answer and drops
// the rest, a turn stopped before any usage shows no "0 in · 0 out", and the inspector names its
// context figure as the estimate of the next request.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { insertItems, newRoot, startApp, stopApp } from './app-support.mjs';
import { assertCleanExit, bridgeRecorder, call, closeAll, openOnSession, openPage, screenshotter, signIn } from './support.mjs';

let root, proj, app, browser, page, session;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors } = bridge;
const shot = screenshotter('transcript-views', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const SIZES = [
  { width: 1440, height: 900 },
  { width: 900, height: 700 },
];
const LANGS = {
  'en-US': {
    edited: 'Edited',
    created: 'Created',
    path: 'Path',
    builtIn: /^\d+ built-in tools$/,
    noTools: 'No tools discovered',
    written: 'Content written',
    nextRequest: 'Next request (estimate)',
    notAFile: 'No file at missing.md: it is missing or not a file',
  },
  'zh-CN': {
    edited: '已编辑',
    created: '已创建',
    path: '路径',
    builtIn: /^\d+ 个内置工具$/,
    noTools: '尚未发现工具',
    written: '已写入的内容',
    nextRequest: '下一次请求（估算）',
    notAFile: 'missing.md 处没有文件：它不存在或不是文件',
  },
};

before(async () => {
  root = newRoot('kestrune-transcript-views-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'notes.md'), 'first line\nsecond line\n');
  app = await startApp(root);
  ({ browser, page } = await openPage(bridge));
  await signIn(page, app.address);
  const workspace = await call(page, 'register_workspace', { rootPath: proj });
  session = await call(page, 'create_session', { input: { title: 'Views', mode: 'daily', workspace_id: workspace.id } });
  const port = app.port;
  await browser.close();
  browser = null;
  assertCleanExit(await stopApp(app), app);
  insertItems(root, { sessionId: session.id, threadId: session.root_thread_id }, [
    { turn: 'a', kind: 'message', role: 'user', content: { text: 'Write the notes and read them back' } },
    { turn: 'a', kind: 'tool_call', role: 'assistant', content: { name: 'file.write', call_id: 'w1', arguments: { path: 'notes.md', content: 'written line one\nwritten line two\n' } } },
    { turn: 'a', kind: 'tool_result', role: 'tool', content: { name: 'file.write', call_id: 'w1', success: true, output: { path: 'notes.md', bytes_written: 34 } } },
    { turn: 'a', kind: 'tool_call', role: 'assistant', content: { name: 'file.read', call_id: 'r1', arguments: { path: 'notes.md' } } },
    { turn: 'a', kind: 'tool_result', role: 'tool', content: { name: 'file.read', call_id: 'r1', success: true, output: 'written line one\nwritten line two\n' } },
    // A read of a file that is not there, stored as the file tool answers it, with its failure.
    { turn: 'a', kind: 'tool_call', role: 'assistant', content: { name: 'file.read', call_id: 'r2', arguments: { path: 'missing.md' } } },
    { turn: 'a', kind: 'tool_result', role: 'tool', content: { name: 'file.read', call_id: 'r2', success: false, output: {}, error: 'not a file: missing.md', failure: { code: 'tool_not_a_file', values: { path: 'missing.md' } } } },
    { turn: 'a', kind: 'message', role: 'assistant', content: { text: 'The notes are written.' } },
    // A file the write tool made: its output says so.
    { turn: 'c', kind: 'message', role: 'user', content: { text: 'Make hello.txt' } },
    { turn: 'c', kind: 'tool_call', role: 'assistant', content: { name: 'file.write', call_id: 'w2', arguments: { path: 'hello.txt', content: 'hello\n' } } },
    { turn: 'c', kind: 'tool_result', role: 'tool', content: { name: 'file.write', call_id: 'w2', success: true, output: { path: 'hello.txt', bytes_written: 6, action: 'created' } } },
    { turn: 'c', kind: 'message', role: 'assistant', content: { text: 'hello.txt is there.' } },
    { turn: 'b', kind: 'message', role: 'user', content: { text: 'Tell me a long story' } },
    { turn: 'b', kind: 'message', role: 'assistant', status: 'failed', content: { text: 'Once upon', error: 'cancelled', failure: { code: 'turn_cancelled', values: {} } } },
  ]);
  app = await startApp(root, { port });
});

after(() => closeAll({ browser, app, folders: [root], errors }));

async function openSession(lang, size) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge, { size }));
  const view = await openOnSession(page, app, { sessionId: session.id, workspacePath: proj, language: lang });
  await view.getByTestId('assistant-message').filter({ hasText: 'The notes are written.' }).waitFor({ timeout: 20000 });
  return view;
}

const mode = (view) => view.getAttribute('data-transcript-view');

for (const [lang, L] of Object.entries(LANGS)) {
  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    test(`${lang} ${at}: Detailed unfolds the rows on screen, Summary keeps the file change, a stopped turn shows no usage`, async () => {
      const view = await openSession(lang, size);
      assert.equal(await mode(view), 'normal');
      const rows = view.getByTestId('tool-row');
      await waitFor('four tool rows', async () => (await rows.count()) === 4);
      // An edit is named by what it did: the new file was created, the one that was there edited.
      assert.match(await rows.filter({ hasText: 'hello.txt' }).textContent(), new RegExp(`^✎?\\s*${L.created}\\s*hello\\.txt`));
      assert.match(await rows.filter({ hasText: 'notes.md' }).first().textContent(), new RegExp(`${L.edited}\\s*notes\\.md`));
      const failed = view.locator('[data-testid=tool-row][data-outcome=failed]');
      assert.equal(await failed.getByTestId('tool-brief').textContent(), `⎿ ${L.notAFile}`);
      assert.equal(await view.locator('.tl-tool-body').count(), 0, 'folded in the normal view');
      // The stopped turn: its line, and no "0 in · 0 out".
      await view.getByTestId('stopped-line').waitFor();
      const stopped = view.getByTestId('assistant-message').filter({ hasText: 'Once upon' });
      assert.equal(await stopped.getByTestId('turn-tokens').count(), 0);
      await shot(`normal-${lang}-${at}`);

      // Ctrl+O: Detailed. The rows already shown open; the write shows what it wrote.
      await page.keyboard.press('Control+o');
      await waitFor('the detailed view', async () => (await mode(view)) === 'verbose');
      await view.getByTestId('edit-content').getByText(/written line one/).waitFor();
      await view.getByTestId('edit-content').getByText(L.written).first().waitFor();
      await waitFor('every row open', async () => (await view.locator('.tl-tool-body').count()) === 4);
      // The failed read says what the normal view says; its arguments by name; no empty result.
      const details = failed.getByTestId('tool-details');
      assert.equal(await details.getByTestId('tool-error').textContent(), L.notAFile);
      // The argument's name in the page's language.
      assert.deepEqual(await details.getByTestId('tool-arguments').locator('dt, dd').allTextContents(), [L.path, 'missing.md']);
      assert.equal(await details.getByTestId('tool-output').count(), 0);
      assert.doesNotMatch(await details.textContent(), /not a file: |\{\s*\}|"path"/);
      await shot(`detailed-${lang}-${at}`);

      // Ctrl+O: Summary. The answers and the file change, nothing else.
      await page.keyboard.press('Control+o');
      await waitFor('the summary view', async () => (await mode(view)) === 'summary');
      await waitFor('the two file changes left', async () => (await rows.count()) === 2);
      assert.match(await rows.first().textContent(), new RegExp(`${L.edited}.*notes\\.md`));
      assert.equal(await view.getByTestId('user-message').count(), 0);
      await view.getByTestId('assistant-message').filter({ hasText: 'The notes are written.' }).waitFor();
      await shot(`summary-${lang}-${at}`);
      await page.keyboard.press('Control+o');
      await waitFor('the normal view', async () => (await mode(view)) === 'normal');
      await waitFor('folded again', async () => (await view.locator('.tl-tool-body').count()) === 0);

      // The inspector's context figure is named as what it is.
      await page.getByTestId('launcher-inspector').click();
      await page.getByTestId('inspector').waitFor();
      const tab = page.getByTestId('inspector-tab-context');
      if ((await tab.count()) === 0) {
        await page.getByTestId('inspector-more').click();
        await page.getByTestId('inspector-more-context').click();
      } else {
        await tab.click();
      }
      await page.getByTestId('context-usage').getByText(L.nextRequest, { exact: false }).waitFor();
      assert.equal(await page.getByTestId('inspector').getByText(lang === 'en-US' ? 'Total tokens' : '总令牌数').count(), 0);
      // The tools every session has are counted (and listed when unfolded), never "no tools".
      const builtIn = page.getByTestId('context-built-in-tools');
      assert.match(await builtIn.locator('summary').textContent(), L.builtIn);
      const listed = Number((await builtIn.locator('summary').textContent()).match(/\d+/)[0]);
      await builtIn.locator('summary').click();
      const names = await builtIn.locator('li').allTextContents();
      assert.equal(names.length, listed);
      for (const name of names) assert.doesNotMatch(name, /^[a-z_]+\.[a-z_]+$/, 'no tool named by its raw name');
      assert.equal(await page.getByTestId('context-tools').getByText(L.noTools).count(), 0);
      await shot(`context-${lang}-${at}`);
      await page.getByTestId('inspector-close').click();
    });
  }
}

test('zh-CN 700x500: the turn\'s line under an answer moves whole parts to a new line, never breaks inside one', async () => {
  const view = await openSession('zh-CN', { width: 700, height: 500 });
  await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector').waitFor();
  const metas = view.getByTestId('turn-meta');
  await waitFor('the turn lines', async () => (await metas.count()) > 0);
  const parts = await metas.evaluateAll((lines) =>
    lines.flatMap((line) =>
      [...line.children].map((part) => {
        // A part's text on one line has one line box: its range's rectangles share one top.
        const range = document.createRange();
        range.selectNodeContents(part);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        return { text: part.textContent, lines: tops.size };
      }),
    ),
  );
  assert.ok(parts.length > 0);
  const broken = parts.filter((p) => p.lines > 1);
  assert.deepEqual(broken, [], JSON.stringify(parts));
  await shot('meta-zh-CN-700x500');
});
