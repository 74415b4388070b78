// A new user's first road in WebKitGTK, the engine of the app's own window, against the real
// binary and the loopback fake provider: the PIN set on the first start, a provider and a model
// added on the models page (the page opens its dialog itself), the project folder picked on the
// welcome page, the first answer streamed in, a tool call approved from its card. The page starts
// in its own default language and with the animations a user sees; any uncaught error of the page
// fails the step it happened in. An answer that stalls is reported with what the page showed of it
// and when, the frames the page was given, the stored items, the app's sockets and its log.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newDataRoot } from '../app-process.mjs';
import { chatAnswer, chatChunk, chatPath, invokeNative, startFakeProvider } from '../support.mjs';
import { assertPageClean, goTo, KEY, openWebKit, shownPage, signIn, startApp, tid, until } from './support.mjs';

const SIZE = { width: 1440, height: 900 };

let root, proj, app, provider, kit, page, shot, sessionId;

const toolCall = (id, name, args) => [
  chatChunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: '' } }] }),
  chatChunk({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify(args) } }] }),
  chatChunk({}, 'tool_calls'),
  { data: '[DONE]' },
];

before(async () => {
  root = newDataRoot('kestrune-webkit-road-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, events: chatAnswer(['OK']) }]);
  app = await startApp({ root });
  ({ kit, page, shot } = await openWebKit('road', { size: SIZE }));
});

after(async () => {
  await kit?.stop();
  const exit = await app?.stop();
  await provider?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
  assert.equal(exit?.code, 0, `kestrune did not exit cleanly:\n${app?.output}`);
});

/** The stored items of the session's thread, as the native side lists them (kind, role, status, text). */
async function storedItems(id) {
  try {
    const sessions = await invokeNative(app, 'list_sessions', { limit: 100, offset: 0 });
    const thread = sessions.find((s) => s.id === id)?.root_thread_id;
    if (!thread) return `no thread for session ${id}`;
    const items = await invokeNative(app, 'list_latest_items', { threadId: thread, limit: 100 });
    return JSON.stringify(items.map((i) => [i.ordinal, i.kind, i.role, i.status, (i.content_json ?? '').slice(0, 200)]));
  } catch (e) {
    return `not read: ${e.message}`;
  }
}

/** The app's TCP sockets with their states and queues, as ss tells them. */
function sockets(pid) {
  try {
    return execFileSync('ss', ['-tanp'], { encoding: 'utf8' })
      .split('\n')
      .filter((line) => line.includes(`pid=${pid},`))
      .join('\n');
  } catch (e) {
    return `ss: ${e.message}`;
  }
}

test('the first start sets a PIN and enters the main layout', async () => {
  await signIn(page, app.address);
  await page.waitFor(tid('welcome-page'));
  assert.equal(await shownPage(page), 'welcome');
  await shot('1-signed-in');
  await assertPageClean(page, 'after the PIN was set');
});

test('a provider on the fake provider is added from the models page', async () => {
  await goTo(page, 'models', SIZE);
  // With no provider yet the page opens its dialog itself.
  await page.waitFor(tid('model-dialog'));
  await page.fill(tid('field-base-url'), `${provider.base}/v1`);
  await page.fill(tid('field-api-key'), 'sk-webkit');
  await page.fill(tid('field-display-name'), 'Loop');
  await page.fill(tid('field-model-key'), 'loop-1');
  await shot('2-provider-dialog');
  await page.click(tid('dialog-save'));
  await page.waitFor(tid('model-dialog'), { gone: true });
  await page.waitFor(tid('model-card'), { text: 'Loop' });
  await shot('3-models');
  await assertPageClean(page, 'on the models page');
});

test('the project folder is picked on the welcome page', async () => {
  await goTo(page, 'welcome', SIZE);
  await page.click(tid('welcome-project-row'));
  await page.click(tid('workspace-open-folder'));
  await page.waitFor(tid('file-picker'));
  await page.fill(tid('picker-path'), proj);
  await page.keys(KEY.Enter);
  // The typed path is in the field at once; the folder is shown once the dialog has listed it.
  const shown = () => page.eval(() => {
    const picker = document.querySelector('[data-testid="file-picker"]');
    return { folder: picker?.getAttribute('data-folder'), busy: picker?.getAttribute('aria-busy'), field: document.querySelector('[data-testid="picker-path"]')?.value };
  });
  await until('the folder listed', async () => {
    const now = await shown();
    return now.folder === proj && now.busy !== 'true';
  }, 15000, async () => `; the dialog shows ${JSON.stringify(await shown())}`);
  await page.click(tid('picker-confirm'));
  await page.waitFor(tid('file-picker'), { gone: true });
  await until('the folder chosen', async () => (await page.text(tid('welcome-project-row'))).trim() === 'proj');
  await shot('4-folder');
  await assertPageClean(page, 'after the folder was picked');
});

test('the first message is sent and its answer streams in', async () => {
  const words = Array.from({ length: 30 }, (_, i) => `token${i} `);
  const stream = chatAnswer(words, 120);
  // The answer begins after a pause: the message is on screen before it.
  stream[0] = { ...stream[0], delay_ms: 1200 };
  await provider.setScript([{ method: 'POST', path: chatPath, events: stream }]);
  // The page itself notes each length of the live answer it shows with the time since the send,
  // however late the suite looks, and counts the frames it is given.
  await page.eval(() => {
    const start = performance.now();
    const lengths = (window.__liveLengths = []);
    const record = (window.__liveRecord = []);
    window.__frames = 0;
    const tick = () => {
      window.__frames += 1;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    new MutationObserver(() => {
      const live = document.querySelector('[data-testid="live-answer"]');
      const length = live?.textContent.length ?? 0;
      if (length && lengths.at(-1) !== length) {
        lengths.push(length);
        record.push([Math.round(performance.now() - start), length]);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await page.fill(tid('composer-input'), 'Hello from WebKit');
  await page.click(tid('send-button'));
  await until('the session page', async () => (await shownPage(page)) === 'session');
  sessionId = await page.attr(tid('session-view'), 'data-session-id');
  assert.ok(sessionId, 'the session view names its session');
  await page.waitFor(tid('user-message'), { text: 'Hello from WebKit', timeoutMs: 10000 });
  if (await page.find(tid('live-answer'))) await shot('5-streaming');
  // The stored answer replaces the live block at the end of the turn.
  try {
    await page.waitFor(tid('assistant-message'), { text: 'token29', timeoutMs: 30000 });
  } catch (error) {
    // What the page shows (the live answer's lengths as they came, and how many frames the page
    // was given), what the store holds, the app's sockets, what the provider was asked and what
    // the app logged tell a stalled stream from a slow one and a stalled page from both.
    const seen = await page
      .eval(() => ({
        live: document.querySelector('[data-testid="live-answer"]')?.textContent ?? null,
        answers: [...document.querySelectorAll('[data-testid="assistant-message"]')].map((m) => m.textContent),
        liveRecordMsLength: window.__liveRecord,
        frames: window.__frames,
        status: document.querySelector('[data-testid="session-view"]')?.getAttribute('data-status'),
      }))
      .catch((e) => `the page did not answer: ${e.message}`);
    error.message += `\npage: ${JSON.stringify(seen)}\nstored items: ${await storedItems(sessionId)}\nsockets:\n${sockets(app.child.pid)}\nprovider requests: ${provider.requests().length}\napp log:\n${app.output.slice(-4000)}`;
    throw error;
  }
  await page.waitFor(tid('live-answer'), { gone: true });
  const lengths = await page.eval(() => window.__liveLengths);
  assert.ok(lengths.length >= 2, `the answer grew while it streamed: ${JSON.stringify(lengths)}`);
  const row = `${tid('session-list')} [data-testid="session-row"][data-session-id="${sessionId}"]`;
  await page.waitFor(row);
  await until('the session no longer running', async () => (await page.count(`${row} .tl-spinner`)) === 0, 20000);
  await shot('6-answered');
  await assertPageClean(page, 'after the first answer');
});

test('a tool call is approved from its card and the file is written', async () => {
  await provider.setScript([
    { method: 'POST', path: chatPath, times: 1, events: toolCall('call_webkit_1', 'file.write', { path: 'notes.md', content: 'written in WebKit\n' }) },
    { method: 'POST', path: chatPath, events: chatAnswer(['The ', 'file ', 'is ', 'written.'], 10) },
  ]);
  await page.fill(tid('composer-input'), 'Write notes.md please');
  await page.keys(KEY.Enter);
  await page.waitFor(tid('approval-card'), { timeoutMs: 20000 });
  assert.equal(existsSync(join(proj, 'notes.md')), false, 'nothing is written before the approval');
  await shot('7-approval');
  await page.click(`${tid('approval-card')} .ka-approve`);
  await page.waitFor(tid('approval-card'), { gone: true, timeoutMs: 20000 });
  await page.waitFor(tid('assistant-message'), { text: 'The file is written.', timeoutMs: 20000 });
  assert.equal(readFileSync(join(proj, 'notes.md'), 'utf8'), 'written in WebKit\n');
  await page.waitFor(tid('tool-row'), { text: 'notes.md' });
  await shot('8-approved');
  await assertPageClean(page, 'after the approval');
});

test('an error the page leaves uncaught reaches the suite, whatever its kind', async () => {
  // What every step above relies on: the page's own list sees what WebKit reports in its document.
  await page.eval(() => {
    setTimeout(() => {
      throw new Error('thrown in a timer');
    });
    Promise.reject(new Error('rejected with no handler'));
    console.error('logged as an error');
  });
  const kinds = ['uncaught Error: thrown in a timer', 'unhandled rejection: Error: rejected with no handler', 'console.error: logged as an error'];
  const seen = [];
  await until(
    'the three errors',
    async () => {
      seen.push(...(await page.takeErrors()));
      return kinds.every((kind) => seen.some((e) => e.startsWith(kind)));
    },
    15000,
    async () => `; seen: ${JSON.stringify(seen)}`,
  );
  assert.equal(seen.length, 3, JSON.stringify(seen));
  assert.deepEqual(await page.takeErrors(), [], 'taken once');
});
