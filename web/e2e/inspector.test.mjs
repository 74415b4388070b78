// The inspector's session tabs in a real browser against the real binary: the side chat follows
// a streamed answer live and then shows the stored messages; the context tab's attachment
// editor attaches a file, a folder, a symbol, the git diff and terminal output, and the send
// carries them (only the file ingested, the rest in the text); team tasks added in several
// statuses are acted on from their cards; the browser tab shows a page of a loopback server and
// refuses the app's own address. Both languages, both window sizes, screenshots of each tab.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { bridgeRecorder, call, screenshotter, signIn, startFakeProvider, closeAll, openPage } from './support.mjs';

let root, proj, app, provider, browser, page, site, sessionId;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true, expected: (text) => /Content.Security.Policy|ERR_|status of 4\d\d/.test(text) });
const { errors, called, bodies } = bridge;
const shot = screenshotter('inspector', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const chatPath = '/v1/chat/completions';
const chunk = (delta, finish = null) => ({ data: { id: 's', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] } });
const slowAnswer = (words) => [
  { ...chunk({ content: words[0] }), delay_ms: 800 },
  ...words.slice(1).map((w) => ({ ...chunk({ content: w }), delay_ms: 300 })),
  chunk({}, 'stop'),
  { data: '[DONE]' },
];
const quickAnswer = (text) => [chunk({ content: text }), chunk({}, 'stop'), { data: '[DONE]' }];

const git = (...args) => execFileSync('git', ['-C', proj, ...args], { encoding: 'utf8' });

before(async () => {
  root = newRoot('kestrune-inspector-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(join(proj, 'src'), { recursive: true });
  writeFileSync(join(proj, 'src', 'parser.ts'), 'export function parseBlock(text: string): string {\n  return text;\n}\n');
  git('init', '-q');
  git('-c', 'user.name=t', '-c', 'user.email=t@t', 'add', '.');
  git('-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-qm', 'start');
  // An uncommitted change: what the attached git diff carries.
  writeFileSync(join(proj, 'src', 'parser.ts'), 'export function parseBlock(text: string): string {\n  return text.trim();\n}\n');
  site = createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>own</title><h1 id="own">A page of the test’s own server</h1>');
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, events: quickAnswer('ok') }]);
  app = await startApp(root);
  ({ browser, page } = await openPage(bridge));
  await signIn(page, app.address);
  const p = await call(page, 'create_provider', {
    input: { name: 'Loopback', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: 'sk-e2e', default_headers_json: '{}', timeout_ms: 30000, max_retries: 0 },
  });
  await call(page, 'create_model', { input: { provider_id: p.id, model_key: 'loop-a', display_name: 'Loop A', endpoint_mode: 'chat_completions' } });
});

after(() =>
  closeAll({ browser, app, stops: [provider, () => new Promise((resolve) => site?.close(resolve))], folders: [root], errors }),
);

async function openIn(lang, size) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge, { size, storage: { 'kestrune.workspacePath': proj } }));
  await signIn(page, app.address, { language: lang });
}

const inspector = () => page.getByTestId('inspector');

async function openInspector() {
  if (!(await inspector().isVisible())) await page.getByTestId('launcher-inspector').click();
  await inspector().waitFor();
}

/** Opens a tab of the strip, or one of the overflow menu. */
async function openTab(tab) {
  await openInspector();
  if ((await page.getByTestId(`inspector-tab-${tab}`).count()) === 0) {
    await page.getByTestId('inspector-more').click();
    await page.getByTestId(`inspector-more-${tab}`).click();
  } else {
    await page.getByTestId(`inspector-tab-${tab}`).click();
  }
  await waitFor(`the ${tab} tab`, async () => (await inspector().getAttribute('data-tab')) === tab);
}

/** Visible texts of the inspector that are in the other language (Latin words in zh-CN, CJK in en-US). */
async function otherLanguage(lang) {
  // The session's own data (messages, titles, names, paths) is left out.
  const text = await inspector().evaluate((el) => {
    const copy = el.cloneNode(true);
    for (const d of copy.querySelectorAll('.insp-msg-text, .insp-summary-title, .insp-task-title, .insp-agent, .insp-lines li, .insp-task-line, input')) d.remove();
    return copy.innerText ?? copy.textContent;
  });
  const kept = text.replace(/Kestrune|Git|MCP/g, '');
  return lang === 'zh-CN' ? kept.match(/[A-Za-z]{3,}/g) ?? [] : kept.match(/[\u3400-\u9fff]+/g) ?? [];
}

test('en-US 1440x900: the side chat follows the streamed answer, then shows the stored messages', async () => {
  await openIn('en-US', { width: 1440, height: 900 });
  await page.getByTestId('welcome-page').waitFor();
  await openTab('session');
  await inspector().getByText('No active session').waitFor();
  await provider.setScript([
    { method: 'POST', path: chatPath, times: 1, events: slowAnswer(['The ', 'parser ', 'reads ', 'nested ', 'blocks ', 'one ', 'level ', 'at ', 'a ', 'time.']) },
    { method: 'POST', path: chatPath, events: quickAnswer('Parser notes') },
  ]);
  await page.getByTestId('composer-input').fill('How does the parser read nested blocks?');
  await page.getByTestId('send-button').click();
  await waitFor('the session page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'session');
  sessionId = await page.getByTestId('session-view').getAttribute('data-session-id');
  const live = inspector().getByTestId('side-chat-live');
  await live.waitFor({ timeout: 15000 });
  await waitFor('the live reply growing', async () => ((await live.count()) ? (await live.textContent()).includes('parser') : false));
  await shot('en-1440-side-chat-live');
  await live.waitFor({ state: 'detached', timeout: 20000 });
  const messages = inspector().getByTestId('side-chat-message');
  await waitFor('the stored messages', async () => (await messages.count()) === 2);
  assert.match(await messages.nth(0).textContent(), /How does the parser read nested blocks\?/);
  assert.match(await messages.nth(1).textContent(), /one level at a time\./);
  await waitFor('ready', async () => (await inspector().getByTestId('side-chat-status').textContent()) === 'Ready');
  // Copy Message from the context menu.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => undefined);
  await messages.nth(1).click({ button: 'right' });
  await inspector().getByRole('menuitem', { name: 'Copy as Markdown' }).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText().catch((e) => `failed: ${e}`));
  assert.ok(copied.startsWith('**Agent**\n\nThe parser reads') || copied.startsWith('failed'), copied);
  await shot('en-1440-side-chat');
});

test('en-US 1440x900: the context tab attaches a file, a folder, a symbol, the diff and terminal output; the send carries them', async () => {
  await openTab('context');
  const tab = inspector().getByTestId('context-tab');
  await tab.getByTestId('context-usage').waitFor();
  await tab.getByText('No files in context').waitFor();
  const pick = async (type, query, name) => {
    await tab.getByTestId(`attach-${type}`).click();
    const dialog = tab.getByTestId(`attach-dialog-${type}`);
    await dialog.locator('input').fill(query);
    await dialog.getByRole('button', { name: new RegExp(name) }).first().click({ timeout: 15000 });
    await dialog.waitFor({ state: 'detached' });
  };
  await pick('file', 'parser', 'parser\\.ts');
  await pick('folder', 'src', '^src');
  // The search finds files by name, then the symbols in them whose name holds the query.
  await pick('symbol', 'parse', 'parseBlock');
  for (const type of ['gitdiff', 'terminal']) {
    await tab.getByTestId(`attach-${type}`).click();
    await tab.getByTestId(`attach-dialog-${type}`).getByRole('button').click();
  }
  await waitFor('five chips', async () => (await tab.getByTestId('attachment-chip').count()) === 5);
  assert.deepEqual(await tab.getByTestId('context-files').locator('li').allTextContents(), ['parser.ts', 'src']);
  assert.match(await tab.getByTestId('context-symbols').textContent(), /parseBlock \(function\)/);
  // Clicking outside closes a dialog without adding anything.
  await tab.getByTestId('attach-file').click();
  await page.getByTestId('session-view').click({ position: { x: 20, y: 20 } });
  await tab.getByTestId('attach-dialog-file').waitFor({ state: 'detached' });
  await shot('en-1440-context');

  const sends = called('send_message').length;
  const ingests = called('ingest_artifact').length;
  await provider.setScript([{ method: 'POST', path: chatPath, events: quickAnswer('Seen them all.') }]);
  await page.getByTestId('composer-input').fill('Please review these');
  await page.getByTestId('composer-input').press('Enter');
  await waitFor('the send', async () => called('send_message').length > sends);
  const input = bodies('send_message').at(-1).input;
  assert.ok(input.content.startsWith('Please review these\n\n'), input.content);
  assert.match(input.content, /```diff\n[^]*-  return text;\n\+  return text\.trim\(\);[^]*\n```/);
  assert.ok(input.content.includes(`Attached folder: ${join(proj, 'src')}`), input.content);
  assert.ok(input.content.includes(`Attached symbol: parseBlock (function) at ${join(proj, 'src', 'parser.ts')}:1`), input.content);
  // No terminal is open: terminal output adds nothing.
  assert.equal((input.content.match(/```/g) ?? []).length, 2);
  // Only the file went to the artifact store.
  assert.equal(input.parts.length, 1);
  const ingested = bodies('ingest_artifact').slice(ingests);
  assert.deepEqual(ingested.map((b) => b.input.path), [join(proj, 'src', 'parser.ts')]);
  // The turn completes and the message shows with its attachments gone from the composer.
  const view = page.getByTestId('session-view');
  await view.getByTestId('user-message').filter({ hasText: 'Please review these' }).waitFor({ timeout: 20000 });
  await waitFor('idle', async () => (await view.getAttribute('data-status')) === 'idle');
  await waitFor('no chips', async () => (await inspector().getByTestId('attachment-chip').count()) === 0);
});

test('en-US 1440x900: team tasks show as cards and are paused and resumed from them', async () => {
  const thread = (await call(page, 'list_sessions', { limit: 500, offset: 0 })).find((s) => s.id === sessionId).root_thread_id;
  const task = (id, title, deps) => ({
    id,
    session_id: sessionId,
    creator_thread_id: thread,
    assignee_agent_id: '',
    title,
    description: 'work',
    required_capability: '',
    status: 'queued',
    priority: 3,
    dependencies: deps,
    created_at_ms: Date.now(),
    budget: { max_tokens: 100 },
    usage: [12, 34, 0, 0],
  });
  // The second waits for the first.
  await call(page, 'team_add_task', { task: task('task-a', 'Draft the parser notes', []) });
  await call(page, 'team_add_task', { task: task('task-b', 'Review the notes', ['task-a']) });
  await openTab('tasks');
  const cards = inspector().getByTestId('task-card');
  await waitFor('two cards', async () => (await cards.count()) === 2);
  assert.deepEqual(
    (await cards.locator('.insp-task-title').allTextContents()),
    ['Draft the parser notes', 'Review the notes'],
  );
  const b = cards.nth(1);
  const status = await b.getAttribute('data-status');
  assert.ok(['queued', 'pending', 'waiting_deps'].includes(status), status);
  await shot('en-1440-tasks');
  await b.getByTestId('task-pause').click();
  await waitFor('paused', async () => (await b.getAttribute('data-status')) === 'paused');
  assert.equal(await b.getByTestId('task-status').textContent(), 'Paused');
  assert.deepEqual(await b.locator('button').allTextContents(), ['Resume task']);
  await b.getByTestId('task-resume').click();
  await waitFor('resumed', async () => (await b.getAttribute('data-status')) !== 'paused');

  await openTab('subagents');
  const sub = inspector().getByTestId('task-card');
  await waitFor('two sub-agent cards', async () => (await sub.count()) === 2);
  assert.equal(await sub.nth(0).getByTestId('task-deps').count(), 0);
  assert.equal(await sub.nth(1).getByTestId('task-deps').textContent(), 'Waiting deps: Draft the parser notes');
  assert.equal(await sub.nth(0).getByTestId('task-usage').textContent(), '12 in · 34 out');
  assert.equal(await sub.getByTestId('task-pause').count(), 0);
  await shot('en-1440-subagents');
});

test('en-US 1440x900: the browser tab shows a loopback page and refuses the app’s own address', async () => {
  await openTab('browser');
  const address = page.getByTestId('browser-address');
  await address.fill(`http://127.0.0.1:${site.address().port}/`);
  await address.press('Enter');
  await page.frameLocator('.browser-tab iframe').locator('#own').waitFor({ timeout: 15000 });
  await shot('en-1440-browser');
  for (const refused of [app.address, app.address.replace('127.0.0.1', 'localhost'), 'javascript:alert(1)', 'file:///etc/passwd']) {
    await address.fill(refused);
    await address.press('Enter');
    await page.getByTestId('browser-hint').waitFor();
    assert.equal(await inspector().locator('iframe').count(), 0, refused);
  }
});

for (const [lang, size] of [
  ['zh-CN', { width: 900, height: 700 }],
  ['en-US', { width: 900, height: 700 }],
  ['zh-CN', { width: 1440, height: 900 }],
]) {
  test(`${lang} ${size.width}x${size.height}: every session tab reads in its language and fits`, async () => {
    await openIn(lang, size);
    // The inspector is opened on the welcome page and stays open on the session's.
    await page.getByTestId('welcome-page').waitFor();
    await openInspector();
    if (size.width <= 980) await page.getByTestId('titlebar-sidebar').click();
    await page.locator(`[data-testid=session-row][data-session-id="${sessionId}"]`).click();
    await page.getByTestId('session-view').waitFor();
    for (const tab of ['session', 'context', 'tasks', 'subagents']) {
      await openTab(tab);
      await inspector().getByTestId('inspector-body').locator('*').first().waitFor();
      await page.waitForTimeout(300);
      assert.deepEqual(await otherLanguage(lang), [], `${tab} in ${lang}`);
      const overflow = await inspector().evaluate((el) => el.scrollWidth - el.clientWidth);
      assert.ok(overflow <= 1, `${tab} overflows by ${overflow}`);
      await shot(`${lang}-${size.width}-${tab}`);
    }
  });
}
