// Stopping and approving as a new user meets them, in a real browser against the real binary and
// the loopback provider, en-US at 1440×900 and zh-CN at 900×700: a stopped answer stays on screen
// once, marked as stopped, and the next turn starts empty; the approval cards say what will happen
// (the content to be written with its size, a patch as a diff, a command with its folder) and
// what each scope allows; a pending edit opens its proposed content; a rejected call and a failed
// push read as sentences of the page's language. In both languages at 1440×900 and 900×700, a turn
// whose call waits for approval says it waits for the user (no "Working" spinner), and a one-line
// change in a long replacement shows the lines around it, the rest counted.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { bridgeRecorder, chatAnswer, chatChunk, chatPath, call, invokeNative, screenshotter, startFakeProvider, closeAll, openOnSession, openPage, setUpLoopbackProject } from './support.mjs';

let root, proj, app, provider, browser, page, workspace;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors } = bridge;
const shot = screenshotter('approvals', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const chunk = chatChunk;
const text = (words, delayMs = 40) => ({ method: 'POST', path: chatPath, times: 1, events: chatAnswer(words, delayMs) });
const toolCall = (id, name, args) => ({
  method: 'POST',
  path: chatPath,
  times: 1,
  events: [
    chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: '' } }] }),
    chunk({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify(args) } }] }),
    chunk({}, 'tool_calls'),
    { data: '[DONE]' },
  ],
});
// Whatever else asks (a title, a late retry) gets a short answer instead of a missing exchange.
const fallback = { method: 'POST', path: chatPath, events: [chunk({ content: '—' }), chunk({}, 'stop'), { data: '[DONE]' }] };

const HELLO = Array.from({ length: 12 }, (_, i) => `line ${i + 1} of the greeting`).join('\n') + '\n';
const NOTES = 'first line\nold line\nlast line\n';

const LANGS = {
  'en-US': {
    size: { width: 1440, height: 900 },
    ask: 'Tell me a long story',
    next: 'Write hello.txt instead',
    answer: 'Nothing was changed.',
    stopped: 'Stopped',
    sizeText: `12 lines · ${Buffer.byteLength(HELLO)} bytes`,
    folder: 'Runs in',
    scopes: ['Once', 'This turn', 'This session', 'Workspace (permanent)'],
    write: 'Write file',
    rejected: 'You rejected this tool call.',
    pushFailed: 'Push failed.',
    waiting: 'Waiting for your approval below',
    gap: (n) => `⋯ ${n} unchanged lines`,
  },
  'zh-CN': {
    size: { width: 900, height: 700 },
    ask: '讲一个很长的故事',
    next: '改为写入 hello.txt',
    answer: '没有做任何改动。',
    stopped: '已停止',
    sizeText: `12 行 · ${Buffer.byteLength(HELLO)} 字节`,
    folder: '运行位置',
    scopes: ['仅一次', '本轮', '本会话', '工作区（永久）'],
    write: '写入文件',
    rejected: '你拒绝了这次工具调用。',
    pushFailed: '推送失败。',
    waiting: '等待你在下方批准',
    gap: (n) => `⋯ ${n} 行未改动`,
  },
};

before(async () => {
  root = newRoot('kestrune-approvals-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(join(proj, 'src'), { recursive: true });
  writeFileSync(join(proj, 'notes.md'), NOTES);
  const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd: proj, encoding: 'utf8' });
  git('init', '-q', '-b', 'main');
  git('add', 'notes.md');
  git('commit', '-q', '-m', 'first commit');
  provider = await startFakeProvider(root, [fallback]);
  app = await startApp(root);
  workspace = await setUpLoopbackProject(bridge, app, provider, proj);
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

/** A fresh profile in `lang` at its size, signed in, on a new session of the project. */
async function openSession(lang, L) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge, { size: L.size }));
  const session = await invokeNative(app, 'create_session', { input: { title: `Approvals ${lang}`, mode: 'daily', workspace_id: workspace.id } });
  const view = await openOnSession(page, app, { sessionId: session.id, workspacePath: proj, language: lang });
  await view.waitFor({ timeout: 20000 });
  await waitFor('the thread', async () => (await view.getAttribute('data-thread-id')) !== '');
  return view;
}

/** Runs of three or more Latin words outside code, file names and user data: English sentences. */
function englishIn(locator) {
  return locator.evaluate((el) => {
    const found = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement.closest('pre, code, textarea, [data-user-text], .tl-user, .ka-preview, .ka-diff')) continue;
      if (n.parentElement.closest('[hidden]') || n.parentElement.getClientRects().length === 0) continue;
      const m = n.textContent.match(/[A-Za-z]{2,}(?:[\s,]+[A-Za-z]{2,}){2,}/g);
      if (m) found.push(...m);
    }
    return found;
  });
}

for (const [lang, L] of Object.entries(LANGS)) {
  const at = `${L.size.width}x${L.size.height}`;

  test(`${lang} ${at}: a stopped answer stays once, marked as stopped; the next turn starts empty`, async () => {
    const view = await openSession(lang, L);
    const words = Array.from({ length: 200 }, (_, i) => `story${i} `);
    await provider.setScript([text(words, 120), fallback]);
    const input = page.getByTestId('composer-input');
    await input.fill(L.ask);
    await input.press('Enter');
    const live = view.getByTestId('live-answer');
    await waitFor('a growing answer', async () => (await live.count()) === 1 && (await live.textContent()).includes('story5'));
    await page.getByTestId('stop-button').click();
    // One answer, the stored one, marked as stopped; no live copy and no cursor.
    const stopped = view.getByTestId('assistant-message').filter({ has: page.getByTestId('stopped-line') });
    await stopped.waitFor({ timeout: 20000 });
    assert.equal(await stopped.getByTestId('stopped-line').textContent(), L.stopped);
    await waitFor('the live copy gone', async () => (await live.count()) === 0);
    assert.equal(await view.getByTestId('stream-cursor').count(), 0);
    const copies = async () => (await view.textContent()).split('story3 ').length - 1;
    assert.equal(await copies(), 1);
    await page.getByTestId('send-button').waitFor();
    await shot(`${lang}-stopped`);

    // The built-in agent's own tools leave the shell out: the user grants it (set-up only).
    const agent = (await invokeNative(app, 'list_agents')).find((a) => a.name === 'Default');
    if (!(await invokeNative(app, 'list_tool_grants', { agentId: agent.id })).some((g) => (g.tool_name ?? g) === 'shell.exec')) {
      await invokeNative(app, 'grant_tool', { agentId: agent.id, toolName: 'shell.exec' });
    }

    // The next message: a tool call waiting for approval. The stopped text does not head it.
    await provider.setScript([
      toolCall('call_w', 'file.write', { path: 'hello.txt', content: HELLO }),
      toolCall('call_p', 'file.patch', { path: 'notes.md', old_text: 'keep one\nold line\nkeep two', new_text: 'keep one\nnew line\nand one more\nkeep two' }),
      toolCall('call_s', 'shell.exec', { command: 'ls -la', cwd: 'src' }),
      text([L.answer]),
      fallback,
    ]);
    await input.fill(L.next);
    await input.press('Enter');
    const card = view.getByTestId('approval-card');
    await card.waitFor({ timeout: 20000 });
    const liveBlock = view.getByTestId('live-block');
    await liveBlock.getByTestId('tool-row').first().waitFor();
    assert.doesNotMatch(await liveBlock.textContent(), /story/);
    assert.equal(await view.getByTestId('live-answer').count(), 0);
    assert.equal(await view.getByTestId('stream-cursor').count(), 0);
    assert.equal(await copies(), 1);

    // file.write: the content's first lines and its size.
    assert.equal(await card.getByTestId('approval-tool').textContent(), L.write);
    await card.locator('.ka-path', { hasText: 'hello.txt' }).waitFor();
    const preview = card.getByTestId('approval-content');
    assert.match(await preview.textContent(), /^line 1 of the greeting\nline 2 of the greeting/);
    assert.doesNotMatch(await preview.textContent(), /line 12 of/);
    assert.equal(await card.getByTestId('approval-size').textContent(), L.sizeText);
    // Each scope says what it allows; "Once" is chosen.
    const scopes = card.getByTestId('approval-scope');
    assert.equal(await scopes.count(), 4);
    for (let i = 0; i < 4; i++) {
      assert.equal(await scopes.nth(i).locator('.ka-scope-name').textContent(), L.scopes[i]);
      assert.ok((await scopes.nth(i).locator('.ka-scope-line').textContent()).length > 8);
    }
    assert.equal(await card.getByRole('radio', { checked: true }).getAttribute('value'), 'once');
    if (lang === 'zh-CN') assert.deepEqual(await englishIn(card), []);
    await shot(`${lang}-write-card`);

    // The pending edit row opens the proposed content, not a missing file.
    const edit = liveBlock.getByTestId('tool-row').first();
    await edit.locator('.tl-tool-head').click();
    const proposed = edit.getByTestId('proposed-content');
    await proposed.waitFor();
    assert.match(await proposed.textContent(), /line 12 of the greeting/);
    // No file is read for it (there is none yet), so no error comes either.
    assert.equal(bridge.bodies('read_file_content').filter((b) => String(b.path).endsWith('hello.txt')).length, 0);
    assert.equal(await page.getByTestId('toast').count(), 0);
    await shot(`${lang}-pending-edit`);

    await card.getByRole('button', { name: lang === 'zh-CN' ? '拒绝' : 'Reject' }).click();
    // file.patch: the patch as a line diff, the lines it keeps unmarked.
    await card.locator('.ka-path', { hasText: 'notes.md' }).waitFor({ timeout: 20000 });
    const diff = card.getByTestId('approval-diff');
    assert.deepEqual(await diff.locator('.ka-diff-line').allTextContents(), [' keep one', '-old line', '+new line', '+and one more', ' keep two']);
    await shot(`${lang}-patch-card`);
    await card.getByRole('button', { name: lang === 'zh-CN' ? '拒绝' : 'Reject' }).click();
    // shell.exec: the command and the folder it runs in.
    await card.locator('.ka-command', { hasText: '$ ls -la' }).waitFor({ timeout: 20000 });
    assert.equal(await card.getByTestId('approval-folder').textContent(), `${L.folder} ${join(proj, 'src')}`);
    await shot(`${lang}-shell-card`);
    await card.getByRole('button', { name: lang === 'zh-CN' ? '拒绝' : 'Reject' }).click();

    // The turn ends; the rejected calls read as sentences of the page's language.
    await view.getByTestId('assistant-message').filter({ hasText: L.answer }).waitFor({ timeout: 20000 });
    await page.getByTestId('send-button').waitFor({ timeout: 20000 });
    const briefs = await view.getByTestId('tool-brief').allTextContents();
    assert.ok(briefs.length >= 3 && briefs.slice(-3).every((b) => b.includes(L.rejected)), briefs.join(' | '));
    assert.equal(existsSync(join(proj, 'hello.txt')), false);
    assert.equal(readFileSync(join(proj, 'notes.md'), 'utf8'), NOTES);
    assert.equal(await copies(), 1);
    if (lang === 'zh-CN') assert.deepEqual(await englishIn(view), []);
    await shot(`${lang}-rejected`);
  });

  test(`${lang} ${at}: a failed push reads as a sentence, git's own words behind Details`, async () => {
    const nav = page.getByTestId('nav-source-control');
    if (!(await nav.isVisible())) await page.getByTestId('titlebar-sidebar').click();
    await nav.click();
    await page.getByTestId('scm-changes').waitFor();
    await page.getByTestId('scm-push').click();
    const alert = page.getByTestId('scm-change-error');
    await alert.waitFor({ timeout: 20000 });
    assert.equal(await alert.getByTestId('failure-sentence').textContent(), L.pushFailed);
    if (lang === 'zh-CN') assert.deepEqual(await englishIn(page.locator('body')), []);
    await shot(`${lang}-push-failed`);
    // The native text stays reachable, as it was given.
    await alert.getByTestId('failure-details').click();
    assert.match(await alert.getByTestId('failure-detail').textContent(), /push|remote|destination/i);
  });
}

const TWENTY = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join('\n');
const TWENTY_CHANGED = TWENTY.replace('line 10', 'line ten');

for (const [lang, L] of Object.entries(LANGS)) {
  for (const size of [
    { width: 1440, height: 900 },
    { width: 900, height: 700 },
  ]) {
    const at = `${size.width}x${size.height}`;
    test(`${lang} ${at}: a turn waiting for approval says so; a one-line change shows its neighbourhood`, async () => {
      const view = await openSession(lang, { ...L, size });
      await provider.setScript([toolCall('call_t', 'file.patch', { path: 'twenty.txt', old_text: TWENTY, new_text: TWENTY_CHANGED }), text([L.answer]), fallback]);
      await page.getByTestId('composer-input').fill(`${L.next} ${at}`);
      await page.getByTestId('composer-input').press('Enter');
      const card = view.getByTestId('approval-card');
      await card.waitFor({ timeout: 20000 });
      // The turn does nothing until the user decides, and says so instead of counting its seconds.
      const working = view.getByTestId('working-row');
      await waitFor('the wait said', async () => (await working.getAttribute('data-waiting')) === 'approval');
      assert.equal(await working.textContent(), L.waiting);
      assert.equal(await working.locator('.tl-spinner').count(), 0);
      // The changed line with three lines on each side; the rest of the twenty counted, not listed.
      const lines = await card.getByTestId('approval-diff').locator('.ka-diff-line').allTextContents();
      assert.deepEqual(lines, [L.gap(6), ' line 7', ' line 8', ' line 9', '-line 10', '+line ten', ' line 11', ' line 12', ' line 13', L.gap(7)]);
      await shot(`${lang}-${at}-waiting`);
      await card.getByRole('button', { name: lang === 'zh-CN' ? '拒绝' : 'Reject' }).click();
      await view.getByTestId('assistant-message').filter({ hasText: L.answer }).last().waitFor({ timeout: 20000 });
      await waitFor('the turn over', async () => (await working.count()) === 0);
    });
  }
}

const referenceDir = process.env.KESTRUNE_MCP_REFERENCE_DIR ?? join(import.meta.dirname, '..', '..', 'tests', 'mcp_reference');
const everythingBin = join(referenceDir, 'node_modules', '.bin', 'mcp-server-everything');
const noEverything = existsSync(everythingBin) ? false : `the MCP reference server is not installed in ${referenceDir} (run scripts/setup)`;

test('en-US 1440x900: an MCP call shows its server, tool and arguments; approved, it runs', { skip: noEverything }, async () => {
  const view = await openSession('en-US', LANGS['en-US']);
  const id = 'mcp-approvals';
  await call(page, 'mcp_add_server', {
    config: { id, name: 'everything', transport: { kind: 'stdio' }, command: process.execPath, args: [realpathSync(everythingBin), 'stdio'], env: {}, url: null, enabled: true, timeout_ms: 30000 },
  });
  await call(page, 'mcp_start_server', { id });
  await waitFor('its tools', async () => (await call(page, 'mcp_list_tools')).some((tool) => tool.server_id === id), 60000);
  await provider.setScript([toolCall('call_m', 'mcp__everything__get-sum', { a: 2, b: 3 }), text(['Two and three make five.']), fallback]);
  await page.getByTestId('composer-input').fill('Add two and three');
  await page.getByTestId('composer-input').press('Enter');
  const card = view.getByTestId('approval-card');
  await card.waitFor({ timeout: 20000 });
  assert.equal(await card.getByTestId('approval-tool').textContent(), 'get-sum (MCP server everything)');
  const fields = await card.getByTestId('approval-mcp').locator('dt, dd').allTextContents();
  assert.deepEqual(fields.slice(0, 4), ['Server', 'everything', 'Tool', 'get-sum']);
  assert.deepEqual(JSON.parse(fields[5]), { a: 2, b: 3 });
  await card.getByText('Allow all tools from this MCP server').waitFor();
  await shot('en-US-mcp-card');
  await card.getByRole('button', { name: 'Approve' }).click();
  await view.getByTestId('assistant-message').filter({ hasText: 'Two and three make five.' }).waitFor({ timeout: 20000 });
  const row = view.getByTestId('tool-row').filter({ hasText: 'get-sum (MCP server everything)' });
  await row.waitFor();
  assert.equal(await row.getAttribute('data-outcome'), 'ok');
  await call(page, 'mcp_stop_server', { id });
});
