// A new user's first run, end to end against the real binary and the loopback provider: set a
// PIN, add a provider and model on the models page, pick a workspace folder on the welcome page,
// send a first message (shown at once, a working line while it runs) and watch the answer stream
// in, approve a tool call, stop a running turn, and find the session again after a restart on the
// same port (same stored settings, the lock asking for the PIN with no way around it). Any
// error on the page's console fails it, but for the refused connections while the app is away.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { newRoot, startApp, stopApp } from './app-support.mjs';
import { assertCleanExit, bridgeRecorder, screenshotter, signIn, startFakeProvider, closeAll, chooseFolderInPicker } from './support.mjs';

const shot = screenshotter('newuser', () => page);

let root, proj, app, browser, page, provider, sessionId;
// While the app is stopped on purpose the browser reports the event stream cut off and each
// refused reconnection.
let appAway = false;
const bridge = bridgeRecorder({
  console: ['error', 'assert'],
  labelConsole: true,
  expected: (text) => appAway && /net::ERR_(CONNECTION_REFUSED|INCOMPLETE_CHUNKED_ENCODING)/.test(text),
});
const { errors, called } = bridge;

const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const chunk = (delta, finish = null) => ({ data: { id: 'n', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] } });
const usage = { data: { id: 'n', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 20, completion_tokens: 30, total_tokens: 50 } } };
function textStream(words, delayMs) {
  return [...words.map((w) => ({ ...chunk({ content: w }), delay_ms: delayMs })), chunk({}, 'stop'), usage, { data: '[DONE]' }];
}
function toolCallStream(name, args) {
  return [
    chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id: 'call_new_1', type: 'function', function: { name, arguments: '' } }] }),
    chunk({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify(args) } }] }),
    chunk({}, 'tool_calls'),
    usage,
    { data: '[DONE]' },
  ];
}
const chatPath = '/v1/chat/completions';

const openPage = async () => bridge.watch(await browser.context.newPage());

before(async () => {
  root = newRoot('kestrune-newuser-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, events: textStream(['OK'], 0) }]);
  app = await startApp(root);
  browser = await launchBrowser();
  page = await openPage();
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

test('set a PIN, then add a provider and a model on the models page', async () => {
  await signIn(page, app.address);
  await page.getByTestId('nav-models').click();
  await page.getByTestId('models-page').waitFor();
  const dialog = page.getByTestId('model-dialog');
  await dialog.waitFor();
  await page.getByTestId('field-base-url').fill(`${provider.base}/v1`);
  await page.getByTestId('field-api-key').fill('sk-new-user');
  await page.getByTestId('field-display-name').fill('Loop');
  await page.getByTestId('field-model-key').fill('loop-1');
  await shot('1-provider-dialog');
  await page.getByTestId('dialog-save').click();
  await dialog.waitFor({ state: 'detached', timeout: 20000 });
  await page.getByTestId('model-card').filter({ hasText: 'Loop' }).first().waitFor();
  assert.equal(called('create_provider').length, 1);
  assert.equal(called('create_model').length, 1);
  await shot('2-models');
});

test('pick the workspace folder on the welcome page', async () => {
  await page.getByTestId('nav-welcome').click();
  await page.getByTestId('welcome-page').waitFor();
  await page.getByTestId('welcome-project-row').click();
  await page.getByTestId('workspace-picker').waitFor();
  await page.getByTestId('workspace-open-folder').click();
  await chooseFolderInPicker(page, proj, waitFor);
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  await waitFor('the folder chosen', async () => (await page.getByTestId('welcome-project-row').textContent()) === 'proj');
  await waitFor('registered', async () => called('register_workspace').length > 0);
  await shot('3-welcome-folder');
});

test('send a first message and watch the answer stream in', async () => {
  const words = Array.from({ length: 30 }, (_, i) => `token${i} `);
  // The answer begins after a pause: until then the message and a working line are on screen.
  const stream = textStream(words, 60);
  stream[0] = { ...stream[0], delay_ms: 1500 };
  await provider.setScript([{ method: 'POST', path: chatPath, events: stream }]);
  await page.getByTestId('composer-input').fill('Hello there');
  await page.getByTestId('send-button').click();
  await waitFor('the session page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'session');
  const view = page.getByTestId('session-view');
  sessionId = await view.getAttribute('data-session-id');
  await view.getByText('Hello there').first().waitFor({ timeout: 5000 });
  await view.getByTestId('working-row').filter({ hasText: /^Working · \d+s$/ }).waitFor({ timeout: 5000 });
  assert.equal(await view.getByTestId('live-answer').count(), 0, 'shown before the answer began');
  await shot('4-sent');
  const live = view.getByTestId('live-answer');
  await live.waitFor({ timeout: 20000 });
  await waitFor('text growing', async () => (await live.textContent()).includes('token3'));
  const early = (await live.textContent()).length;
  await shot('4-streaming');
  await waitFor('more text', async () => (await live.count()) === 0 || (await live.textContent()).length > early);
  // The stored answer replaces the live block at the end of the turn.
  await live.waitFor({ state: 'detached', timeout: 20000 });
  await view.getByTestId('assistant-message').last().getByText(/token29/).waitFor();
  await view.getByTestId('user-message').getByText('Hello there').waitFor();
  // The session is in the list under its workspace folder, no longer marked running.
  const row = page.getByTestId('session-list').locator(`[data-testid=session-row][data-session-id="${sessionId}"]`);
  await row.waitFor();
  await waitFor('not running', async () => (await row.locator('.tl-spinner').count()) === 0);
  await shot('5-answered');
});

test('approve a tool call from its card', async () => {
  await provider.setScript([
    { method: 'POST', path: chatPath, times: 1, events: toolCallStream('file.write', { path: 'notes.md', content: 'written by the agent\n' }) },
    { method: 'POST', path: chatPath, events: textStream(['The ', 'file ', 'is ', 'written.'], 10) },
  ]);
  const view = page.getByTestId('session-view');
  await page.getByTestId('composer-input').fill('Write notes.md please');
  await page.getByTestId('composer-input').press('Enter');
  const card = view.getByTestId('approval-card');
  await card.waitFor({ timeout: 20000 });
  assert.equal(await card.getByTestId('approval-tool').textContent(), 'Write file');
  // The live tool row waits with its spinner while the card asks.
  await view.getByTestId('live-block').getByTestId('tool-row').first().waitFor();
  await shot('6-approval');
  await card.getByRole('button', { name: 'Approve' }).click();
  await card.waitFor({ state: 'detached', timeout: 20000 });
  await view.getByTestId('assistant-message').last().getByText('The file is written.').waitFor({ timeout: 20000 });
  assert.equal(readFileSync(join(proj, 'notes.md'), 'utf8'), 'written by the agent\n');
  // The file was not there before: the row says the tool created it.
  const edit = view.getByTestId('tool-row').filter({ hasText: 'Created' });
  await edit.getByText('notes.md').waitFor();
  await shot('7-approved');
});

test('stop a running turn: the composer is ready again without a reload', async () => {
  const words = Array.from({ length: 200 }, (_, i) => `slow${i} `);
  await provider.setScript([{ method: 'POST', path: chatPath, events: textStream(words, 150) }]);
  const view = page.getByTestId('session-view');
  await page.getByTestId('composer-input').fill('Tell me a long story');
  await page.getByTestId('composer-input').press('Enter');
  const live = view.getByTestId('live-answer');
  await live.waitFor({ timeout: 20000 });
  await waitFor('some words', async () => (await live.textContent()).includes('slow2'));
  const stop = page.getByTestId('stop-button');
  await stop.waitFor();
  await shot('8-running');
  await stop.click();
  await waitFor('interrupt sent', async () => called('interrupt_session').length === 1);
  // No turn-end event follows a stop; the settled send call clears the running mark.
  await page.getByTestId('send-button').waitFor({ timeout: 20000 });
  await waitFor('idle', async () => (await view.getAttribute('data-status')) === 'idle');
  const row = page.getByTestId('session-list').locator(`[data-testid=session-row][data-session-id="${sessionId}"]`);
  await waitFor('not running', async () => (await row.locator('.tl-spinner').count()) === 0);
  await page.getByTestId('composer-input').fill('Still here?');
  assert.equal(await page.getByTestId('send-button').isDisabled(), false);
  await page.getByTestId('composer-input').fill('');
  // A stop is not a failure: one neutral "Stopped" line, no error row or box.
  await view.getByTestId('stopped-line').filter({ hasText: 'Stopped' }).waitFor({ timeout: 20000 });
  assert.equal(await view.getByTestId('error-row').count(), 0);
  assert.equal(await view.getByText(/cancelled/).count(), 0);
  await shot('9-stopped');
});

test('after a restart on the same port the session opens again', async () => {
  const port = app.port;
  // While Kestrune is away the page says so once and holds its controls still.
  appAway = true;
  assertCleanExit(await stopApp(app), app);
  await page.getByTestId('connection-bar').waitFor({ timeout: 20000 });
  assert.equal(await page.getByTestId('connection-bar').count(), 1);
  await shot('10-disconnected');
  await page.close();
  appAway = false;
  app = await startApp(root, { port });
  page = await openPage();
  // The lock asks for the PIN set at the start, with no way in around it.
  await page.goto(app.address);
  await page.locator('[data-testid=lock-screen][data-mode=unlock]').waitFor({ timeout: 20000 });
  assert.equal(await page.getByTestId('continue-guest').count(), 0);
  assert.equal(await page.getByTestId('create-account').count(), 0);
  await shot('10b-locked');
  await signIn(page, app.address);
  // The language and the workspace folder chosen before are still stored.
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.locale')), 'en-US');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), proj);
  const row = page.getByTestId('session-list').locator(`[data-testid=session-row][data-session-id="${sessionId}"]`);
  await row.waitFor({ timeout: 20000 });
  await row.click();
  const view = page.locator(`[data-testid=session-view][data-session-id="${sessionId}"]`);
  await view.getByTestId('user-message').getByText('Hello there').waitFor({ timeout: 20000 });
  await view.getByText(/token29/).waitFor();
  await view.getByText('The file is written.').waitFor();
  assert.ok(existsSync(join(proj, 'notes.md')));
  // The stopped turn still reads "Stopped" after the restart.
  await view.getByTestId('stopped-line').filter({ hasText: 'Stopped' }).waitFor();
  assert.equal(await view.getByTestId('error-row').count(), 0);
  await shot('11-reopened');
});
