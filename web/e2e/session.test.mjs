// The session list and the session view in a real browser against the real binary: grouping,
// search, rename, pin, archive and delete; a long stored thread paged from its newest end with
// older pages anchored on scrolling up; the timeline rows and message text; a streamed answer
// from the loopback provider.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { insertItems, newRoot, startApp, stopApp } from './app-support.mjs';
import { assertCleanExit, bridgeRecorder, call, presetStorage, screenshotter, signIn, startFakeProvider, closeAll } from './support.mjs';

const shot = screenshotter('session', () => page);

let root, app, browser, page, provider, loopback, workspaceDir, workspace, long, seeded;
const bridge = bridgeRecorder();
const { errors, called } = bridge;

const waitFor = (what, check, timeoutMs = 15000) => bridge.until(what, check, timeoutMs);

const openPage = async () => bridge.watch(await browser.context.newPage());

// A thread of 250 items: 50 turns of user message, tool call and result, and an assistant answer.
function longThread() {
  const items = [];
  for (let t = 0; t < 50; t++) {
    const turn = `t${t}`;
    items.push({ turn, kind: 'message', role: 'user', content: { text: `Question ${t}` } });
    items.push({ turn, kind: 'tool_call', role: 'assistant', content: { name: 'shell.exec', arguments: { command: `echo ${t}` } } });
    items.push({ turn, kind: 'tool_result', role: 'tool', content: { name: 'shell.exec', success: true, output: { exit_code: 0, stdout: '' } } });
    items.push({ turn, kind: 'reasoning_summary', role: 'assistant', content: { text: `Thinking about ${t}`, duration_ms: 2400 } });
    items.push({ turn, kind: 'message', role: 'assistant', content: { text: `Answer number ${t}` } });
  }
  // The newest turn shows the renderer and the other row kinds.
  const turn = 'last';
  items.push({ turn, kind: 'message', role: 'user', content: { parts: [{ type: 'text', text: 'Show me' }, { type: 'text', text: 'everything' }] } });
  items.push({ turn, kind: 'tool_call', role: 'assistant', content: { name: 'file.read', arguments: { path: 'src/main.c' } } });
  items.push({ turn, kind: 'tool_result', role: 'tool', content: { name: 'file.read', success: true, output: { line_count: 12 } } });
  items.push({ turn, kind: 'tool_call', role: 'assistant', content: { name: 'web.fetch', arguments: { url: 'https://example.com' } } });
  items.push({ turn, kind: 'tool_result', role: 'tool', content: { name: 'web.fetch', success: false, error: '{"error":"host not allowed"}' } });
  items.push({ turn, kind: 'file_change', role: 'assistant', content: { path: 'src/main.c', added: 3, removed: 1 } });
  items.push({ turn, kind: 'error', role: 'system', content: { code: 'rate_limited', text: 'Too   many\nrequests' } });
  items.push({
    turn,
    kind: 'message',
    role: 'assistant',
    content: {
      text: [
        '## Summary',
        '',
        'See src/main.c:1:5 and [the readme](README.md).',
        '',
        '- **bold** item with `npm run build --watch`',
        '- a [safe link](https://example.com/docs) and a [bad link](javascript:alert(1))',
        '',
        '| file | lines |',
        '|---|---|',
        '| main.c | 12 |',
        '',
        '> quoted',
        '',
        '```c',
        'int main(void) { return 0; }',
        '```',
      ].join('\n'),
    },
  });
  return items;
}

before(async () => {
  root = newRoot('kestrune-session-e2e-');
  workspaceDir = join(root, 'project');
  mkdirSync(join(workspaceDir, 'src'), { recursive: true });
  writeFileSync(join(workspaceDir, 'README.md'), '# demo\n');
  writeFileSync(join(workspaceDir, 'src', 'main.c'), 'int main(void) {\n  return 0;\n}\n');
  const tokens = Array.from({ length: 40 }, (_, i) => `word${i} `);
  provider = await startFakeProvider(root, [
    {
      method: 'POST',
      path: '/v1/chat/completions',
      events: [
        ...tokens.map((text) => ({ data: { id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: text }, finish_reason: null }] }, delay_ms: 40 })),
        { data: { id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] } },
        { data: { id: 'c', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 11, completion_tokens: 40, total_tokens: 51 } } },
        { data: '[DONE]' },
      ],
    },
  ]);

  app = await startApp(root);
  browser = await launchBrowser();
  page = await openPage();
  await presetStorage(page, { 'kestrune.workspacePath': workspaceDir });
  await signIn(page, app.address);
  workspace = await call(page, 'register_workspace', { rootPath: workspaceDir });
  loopback = await call(page, 'create_provider', {
    input: { name: 'Loopback', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: 'sk-e2e', default_headers_json: '{}', timeout_ms: 30000, max_retries: 0 },
  });
  const m = await call(page, 'create_model', {
    input: { provider_id: loopback.id, model_key: 'loop-1', display_name: 'Loop', endpoint_mode: 'chat_completions', context_window_tokens: 8000 },
  });
  await call(page, 'set_default_model', { modelId: m.id });
  long = await call(page, 'create_session', { input: { title: 'Long history', mode: 'daily', workspace_id: workspace.id } });
  await call(page, 'create_session', { input: { title: 'Deploy notes', mode: 'daily', workspace_id: workspace.id } });
  await call(page, 'create_session', { input: { title: 'Loose thoughts', mode: 'daily' } });
  await call(page, 'create_session', { input: { title: 'Dev only', mode: 'dev' } });

  // The long thread goes straight into the store of the stopped app; the restart keeps the port
  // and so the page's stored settings.
  const port = app.port;
  await page.close();
  assertCleanExit(await stopApp(app), app);
  seeded = insertItems(root, { sessionId: long.id, threadId: long.root_thread_id }, longThread());
  app = await startApp(root, { port });
  page = await openPage();
  await signIn(page, app.address);
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

test('the list groups sessions by workspace, with standalone and the other mode apart', async () => {
  const list = page.getByTestId('session-list');
  await list.waitFor();
  const group = list.locator(`[data-testid=session-group][data-key="${workspace.id}"]`);
  await group.getByText('project').waitFor();
  assert.deepEqual(await group.getByTestId('session-row').allTextContents(), ['Deploy notes', 'Long history']);
  // Standalone starts collapsed; the dev session is not listed in daily mode.
  const standalone = list.getByTestId('standalone-group');
  assert.equal(await standalone.getByTestId('session-row').count(), 0);
  await standalone.getByRole('button', { name: 'Standalone' }).click();
  assert.deepEqual(await standalone.getByTestId('session-row').allTextContents(), ['Loose thoughts']);
  assert.equal(await list.getByText('Dev only').count(), 0);
  await shot('list');
});

test('search narrows the list; Escape clears, then closes', async () => {
  await page.keyboard.press('Control+f');
  const input = page.getByTestId('session-search');
  await input.waitFor();
  await waitFor('search focus', () => input.evaluate((el) => el === document.activeElement));
  await input.fill('DEPLOY');
  const rows = page.getByTestId('session-list').getByTestId('session-row');
  await waitFor('filtered rows', async () => (await rows.count()) === 1);
  assert.equal(await rows.first().textContent(), 'Deploy notes');
  await input.press('Escape');
  assert.equal(await input.inputValue(), '');
  await input.press('Escape');
  await input.waitFor({ state: 'detached' });
});

test('rename by double-click, pin and archive from the menu, delete after confirmation', async () => {
  const list = page.getByTestId('session-list');
  const row = (title) => list.getByTestId('session-row').filter({ hasText: title });
  await row('Deploy notes').dblclick();
  const rename = page.getByTestId('session-rename-input');
  await rename.fill('  Release notes  ');
  await rename.press('Enter');
  await row('Release notes').waitFor();
  assert.equal(JSON.parse(called('rename_session').at(-1).body).title, 'Release notes');

  // Renaming to the same title makes no call.
  const renames = called('rename_session').length;
  await row('Release notes').dblclick();
  await page.getByTestId('session-rename-input').press('Enter');
  await row('Release notes').waitFor();
  assert.equal(called('rename_session').length, renames);

  await row('Long history').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Pin' }).click();
  await waitFor('pinned first', async () => (await list.locator(`[data-key="${workspace.id}"] [data-testid=session-row]`).first().textContent()).includes('Long history'));

  await row('Release notes').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Archive' }).click();
  const archived = list.getByTestId('archived-group');
  await archived.waitFor();
  await archived.getByRole('button', { name: /Archived/ }).click();
  await archived.getByTestId('session-row').filter({ hasText: 'Release notes' }).waitFor();
  await shot('archived');

  await archived.getByTestId('session-row').filter({ hasText: 'Release notes' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await page.getByTestId('confirm-dialog').getByText('Delete this session permanently?').waitFor();
  await shot('confirm-delete');
  await page.getByTestId('confirm-ok').click();
  await waitFor('deleted', async () => (await list.getByText('Release notes').count()) === 0);
  assert.equal(called('delete_session').length, 1);
});

test('a long session opens at its newest items, drawing only the visible rows', async () => {
  await page.getByTestId('session-row').filter({ hasText: 'Long history' }).click();
  const view = page.locator(`[data-testid=session-view][data-session-id="${long.id}"]`);
  await view.waitFor();
  await view.getByRole('heading', { name: 'Summary' }).waitFor();
  const latestCall = called('list_latest_items').at(-1);
  assert.deepEqual(JSON.parse(latestCall.body), { threadId: long.root_thread_id, limit: 100 });
  // 100 items are held; far fewer rows are in the page.
  const rendered = await view.locator('.sv-row').count();
  assert.ok(rendered < 40, `rendered rows: ${rendered}`);
  // The view sticks to the bottom once its rows are measured.
  await waitFor('the bottom', async () =>
    page.getByTestId('session-scroll').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 48),
  );
  await shot('long-latest');
});

test('the rows of the newest turn: briefs, edit row, error row, message text', async () => {
  const view = page.getByTestId('session-view');
  const briefs = await view.getByTestId('tool-brief').allTextContents();
  assert.ok(briefs.some((b) => b.includes('12 lines')), briefs.join(' | '));
  assert.ok(briefs.some((b) => b.includes('host not allowed')), briefs.join(' | '));
  await view.getByTestId('file-change').getByText('main.c').waitFor();
  await view.getByTestId('file-change').getByText('+3').waitFor();
  const error = view.getByTestId('error-row').filter({ hasText: 'rate_limited' });
  await error.getByText('Too many requests').waitFor();
  assert.equal(await view.getByTestId('user-message').last().textContent(), 'Show me\neverything');

  const answer = view.getByTestId('assistant-message').last();
  // Only web links are links; the javascript: one is plain text.
  assert.equal(await answer.locator('a[href="https://example.com/docs"]').getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await answer.locator('a[href^="javascript"]').count(), 0);
  await answer.getByText('bad link').waitFor();
  // A command line in backticks stays code; a path with line and column is a file button.
  assert.equal(await answer.locator('code.md-inline-code').filter({ hasText: 'npm run build --watch' }).getByRole('button').count(), 0);
  await answer.locator('table.md-table td', { hasText: '12' }).waitFor();
  await answer.getByTestId('code-block').getByText('int main(void)').waitFor();
  // The turn's tail carries the time and the copy button.
  await answer.getByTestId('turn-meta').waitFor();

  const reads = called('read_file_content').length;
  await answer.getByRole('button', { name: 'Open in editor: src/main.c:1:5' }).click();
  await waitFor('file read', async () => called('read_file_content').length > reads);
  assert.equal(JSON.parse(called('read_file_content').at(-1).body).path, join(workspaceDir, 'src', 'main.c'));
  await shot('rows');
});

test('scrolling to the top loads older pages without moving the visible content', async () => {
  const scroller = page.getByTestId('session-scroll');
  const view = page.getByTestId('session-view');
  const firstShown = [seeded.items.at(-100).ordinal, seeded.items.at(-200).ordinal];
  for (let round = 1; round <= 2; round++) {
    await waitFor(`older page ${round}`, async () => {
      if (called('list_items_before').length >= round) return true;
      // Scrolled up only while this round's page is still missing, checked in the page itself: a
      // page that came in after the check above has anchored the view, and scrolling back up then
      // would undo that (and, at the start, ask for nothing more).
      await view.evaluate((v, first) => {
        if (v.dataset.firstOrdinal === String(first)) v.querySelector('[data-testid="session-scroll"]').scrollTop = 40;
      }, firstShown[round - 1]);
      return false;
    });
    await waitFor('the page in', async () => (await view.getByTestId('loading-earlier').count()) === 0);
    // Anchored: the view moved down by the height of the new rows instead of showing them;
    // without that it would sit at the top and ask for the next page at once.
    await waitFor('anchored', async () => (await scroller.evaluate((el) => el.scrollTop)) > 1000);
  }
  const bodies = called('list_items_before').map((c) => JSON.parse(c.body));
  assert.deepEqual(
    bodies.map((b) => [b.beforeOrdinal, b.limit]),
    [
      [seeded.items.at(-100).ordinal, 100],
      [seeded.items.at(-200).ordinal, 100],
    ],
  );
  // The usage of the turns comes with each page: never a whole thread's, only the page's turns.
  const usageAsks = called('list_turn_usages').map((c) => JSON.parse(c.body));
  assert.ok(usageAsks.length >= 3, `usage asked ${usageAsks.length} times`);
  for (const ask of usageAsks) {
    assert.ok(Array.isArray(ask.turnIds) && ask.turnIds.length > 0 && ask.turnIds.length <= 100, JSON.stringify(ask));
  }
  // 258 items: the second older page (58 items) reached the start.
  await waitFor('first question', async () => {
    await scroller.evaluate((el) => (el.scrollTop = 0));
    return (await view.getByText('Question 0', { exact: true }).count()) === 1;
  });
  await scroller.evaluate((el) => (el.scrollTop = 10));
  await scroller.evaluate((el) => (el.scrollTop = 0));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(called('list_items_before').length, 2, 'no page is asked once the start is reached');
  await shot('older-pages');
  await view.getByTestId('jump-to-latest').click();
  await waitFor('back at the bottom', async () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 48));
});

test('a sent message streams into a live answer, then the stored items replace it', async () => {
  await page.getByTestId('session-row').filter({ hasText: 'Loose thoughts' }).click();
  const view = page.getByTestId('session-view');
  await waitFor('thread', async () => (await view.getAttribute('data-thread-id')) !== '');
  const thread = await view.getAttribute('data-thread-id');
  const input = page.getByTestId('composer-input');
  await input.fill('Stream something');
  await input.press('Enter');
  const live = view.getByTestId('live-answer');
  await live.waitFor({ timeout: 15000 });
  await waitFor('a growing answer', async () => (await live.textContent()).includes('word5'));
  await view.getByTestId('stream-cursor').waitFor();
  await shot('streaming');
  // At the turn's end the live block goes and the stored answer (tail of its turn) is shown.
  await live.waitFor({ state: 'detached', timeout: 20000 });
  const stored = view.getByTestId('assistant-message').last();
  await stored.getByText(/word39/).waitFor();
  await stored.getByTestId('turn-tokens').waitFor();
  assert.equal(await view.getAttribute('data-status'), 'idle');
  // The answer names the model that gave it: the provider's and the model's names, no ids.
  const liveModel = await stored.getByTestId('turn-model').textContent();
  assert.equal(liveModel, 'Loopback/Loop');
  await shot('streamed');
  // Opened again, the turn's figures and its model come from the store with its page of items.
  await page.getByTestId('session-row').filter({ hasText: 'Long history' }).click();
  await waitFor('the other session', async () => (await view.getAttribute('data-thread-id')) !== thread);
  await page.getByTestId('session-row').filter({ hasText: 'Loose thoughts' }).click();
  await waitFor('back', async () => (await view.getAttribute('data-thread-id')) === thread);
  const again = view.getByTestId('assistant-message').last();
  await again.getByText(/word39/).waitFor();
  assert.match(await again.getByTestId('turn-tokens').textContent(), /11[\s\S]*40/);
  assert.equal(await again.getByTestId('turn-model').textContent(), liveModel);
  // The seeded turns called no model: their answers name none.
  await page.getByTestId('session-row').filter({ hasText: 'Long history' }).click();
  await waitFor('the seeded session', async () => (await view.getAttribute('data-thread-id')) === long.root_thread_id);
  await view.getByTestId('turn-meta').last().waitFor();
  assert.equal(await view.getByTestId('turn-model').count(), 0);
  // After a reload, in Chinese and in the small window, the stored answer still names its model.
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  await page.getByTestId('session-row').filter({ hasText: 'Loose thoughts' }).click();
  await waitFor('back after the reload', async () => (await view.getAttribute('data-thread-id')) === thread);
  const reloaded = view.getByTestId('assistant-message').last();
  await reloaded.getByText(/word39/).waitFor();
  await waitFor('the model named', async () => (await reloaded.getByTestId('turn-model').count()) === 1);
  assert.equal(await reloaded.getByTestId('turn-model').textContent(), liveModel);
  assert.match(await reloaded.getByTestId('turn-tokens').textContent(), /输入 11 · 输出 40/);
  await page.setViewportSize({ width: 900, height: 700 });
  await reloaded.getByTestId('turn-model').scrollIntoViewIfNeeded();
  assert.equal(await reloaded.getByTestId('turn-model').isVisible(), true);
  await shot('reopened-model-zh-CN-900');
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'en-US'));
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  await page.getByTestId('session-row').filter({ hasText: 'Loose thoughts' }).click();
  await waitFor('back in English', async () => (await view.getAttribute('data-thread-id')) === thread);
  await view.getByTestId('assistant-message').last().getByTestId('turn-model').waitFor();
  await shot('reopened-model-en-US-1440');
});

test('a retried stream shows its text once', async () => {
  const piece = (text, finish = null) => ({ data: { id: 'r', object: 'chat.completion.chunk', choices: [{ index: 0, delta: text === null ? {} : { content: text }, finish_reason: finish }] } });
  const first = piece('one ');
  // The first attempt sends "one " and loses its connection; the retry streams the whole answer.
  await provider.setScript([
    {
      method: 'POST',
      path: '/v1/chat/completions',
      times: 1,
      events: [first, { ...piece('never '), delay_ms: 800 }],
      drop_after: Buffer.byteLength(`data: ${JSON.stringify(first.data)}\n\n`),
    },
    {
      method: 'POST',
      path: '/v1/chat/completions',
      events: [{ ...piece('one '), delay_ms: 300 }, { ...piece('two '), delay_ms: 300 }, { ...piece('three'), delay_ms: 600 }, piece(null, 'stop'), { data: '[DONE]' }],
    },
  ]);
  // One repeat allowed for this message: the provider's "max retries" bounds the turn's retries.
  await call(page, 'update_provider', { input: { id: loopback.id, max_retries: 1 } });
  const asked = provider.requests().length;
  await page.getByTestId('session-row').filter({ hasText: 'Loose thoughts' }).click();
  const view = page.getByTestId('session-view');
  await waitFor('thread', async () => (await view.getAttribute('data-thread-id')) !== '');
  const input = page.getByTestId('composer-input');
  await input.fill('Count to three');
  await input.press('Enter');
  const live = view.getByTestId('live-answer');
  const seen = [];
  await waitFor('the retried answer', async () => {
    const text = (await live.count()) ? await live.textContent() : '';
    if (text) seen.push(text);
    return text.includes('two');
  }, 20000);
  assert.equal(provider.requests().length - asked, 2, 'the first attempt was retried');
  assert.ok(seen.every((t) => !/one\s+one/.test(t)), `live text shown twice: ${seen.join(' | ')}`);
  await shot('retried');
  await live.waitFor({ state: 'detached', timeout: 20000 });
  const stored = view.getByTestId('assistant-message').last();
  await stored.getByText(/one two three/).waitFor();
  assert.doesNotMatch(await stored.textContent(), /one\s+one/);
  await call(page, 'update_provider', { input: { id: loopback.id, max_retries: 0 } });
});

test('inside a session the inspector and the terminal come back from visible buttons; Ctrl+O names the view it chose', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.getByTestId('session-row').filter({ hasText: 'Long history' }).click();
  const view = page.locator(`[data-testid=session-view][data-session-id="${long.id}"]`);
  await view.waitFor();
  if (!(await page.getByTestId('inspector').isVisible())) await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector').waitFor();
  // Closed from its own button, the inspector comes back from the one that stays in sight.
  await page.getByTestId('inspector-close').click();
  await page.getByTestId('inspector').waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('launcher-inspector').isVisible(), true);
  await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector').waitFor();
  await page.getByTestId('launcher-terminal').click();
  await page.getByTestId('bottom-dock').waitFor();
  await shot('session-launcher');
  await page.getByTestId('dock-close').click();
  await page.getByTestId('bottom-dock').waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('launcher-terminal').isVisible(), true);
  await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector').waitFor({ state: 'detached' });

  // Each press of Ctrl+O says which view it chose, for a moment, over the transcript.
  await page.getByTestId('session-scroll').click({ position: { x: 10, y: 10 } });
  const notice = page.getByTestId('transcript-view-notice');
  assert.equal(await notice.count(), 0, 'no notice when the session opens');
  for (const [chosen, text] of [
    ['verbose', /^Detailed view: /],
    ['summary', /^Summary view: /],
    ['normal', /^Normal view: /],
  ]) {
    await page.keyboard.press('Control+o');
    await waitFor(`the ${chosen} notice`, async () => (await notice.count()) === 1 && (await notice.getAttribute('data-view')) === chosen);
    assert.match(await notice.textContent(), text);
    assert.equal(await view.getAttribute('data-transcript-view'), chosen);
    if (chosen === 'verbose') await shot('view-notice');
  }

  // The same in Chinese in a small window.
  await page.setViewportSize({ width: 900, height: 700 });
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  if (!(await page.getByTestId('session-view').isVisible())) {
    if (!(await page.getByTestId('session-row').first().isVisible())) await page.getByTestId('titlebar-sidebar').click();
    await page.getByTestId('session-row').filter({ hasText: 'Long history' }).click();
  }
  await view.waitFor();
  assert.equal(await page.getByTestId('launcher-inspector').isVisible(), true);
  assert.equal(await page.getByTestId('launcher-terminal').isVisible(), true);
  await page.getByTestId('session-scroll').click({ position: { x: 10, y: 10 } });
  await page.keyboard.press('Control+o');
  await waitFor('the Chinese notice', async () => (await notice.count()) === 1);
  assert.match(await notice.textContent(), /^详细视图：/);
  await shot('view-notice-zh-900');
  await page.keyboard.press('Control+o');
  await page.keyboard.press('Control+o');
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'en-US'));
});
