// Sending as a new user sees it, in a real browser against the real binary, in both languages and
// at 1440×900 and 900×700: the message shows in the timeline at once until its stored copy comes,
// a working line counts the turn's seconds for as long as it runs, a model title cut between words
// near 48 characters ends with "…", a reload returns to the open session, a first message that fails
// after its session was made comes back into that session's composer, each session keeps its
// model, and the narrow window's drawer with sessions fits and closes after a pick.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { addLoopbackModels, bridgeRecorder, screenshotter, startFakeProvider, closeAll, openOnWelcome, goToFolderInPicker, withSignedInPage } from './support.mjs';

let root, proj, app, provider, browser, page, models;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors, called } = bridge;
const shot = screenshotter('sending', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const chatPath = '/v1/chat/completions';
const chunk = (delta, finish = null) => ({ data: { id: 's', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] } });
// The answer starts after a pause (the message is shown and the working line counts meanwhile)
// and streams for a few seconds.
function slowAnswer(words) {
  return [
    { ...chunk({ content: words[0] }), delay_ms: 1500 },
    ...words.slice(1).map((w) => ({ ...chunk({ content: w }), delay_ms: 250 })),
    chunk({}, 'stop'),
    { data: '[DONE]' },
  ];
}
const titleReply = (title) => ({
  body: { id: 't', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: title }, finish_reason: 'stop' }] },
});
// The turn's stream first, then the session title the model proposes.
const turnThenTitle = (words, title) => [
  { method: 'POST', path: chatPath, times: 1, events: slowAnswer(words) },
  { method: 'POST', path: chatPath, ...titleReply(title) },
];

const LANGS = {
  'zh-CN': {
    first: '请解释一下解析器如何处理嵌套的代码块',
    second: '第二个问题',
    failing: '这条消息带着一个空文件',
    emptyFile: '附件是空文件。请移除它或换一个文件，然后再发送。',
    title: '关于解析器如何处理嵌套代码块与错误恢复的详细说明文档以及它在各种边界情况下的行为与性能表现的完整分析',
    working: /^处理中 · (\d+)秒$/,
    sending: '发送中…',
    sizes: [{ width: 1440, height: 900 }, { width: 900, height: 700 }],
  },
  'en-US': {
    first: 'Please explain how the parser handles nested blocks',
    second: 'A second question',
    failing: 'This one carries an empty file',
    emptyFile: 'An attached file is empty. Remove it or attach another file, then send again.',
    title: 'How the parser handles nested blocks and recovers from errors',
    working: /^Working · (\d+)s$/,
    sending: 'Sending…',
    sizes: [{ width: 900, height: 700 }, { width: 1440, height: 900 }],
  },
};

/**
 * How a model title longer than 48 characters is kept: cut at the last white space among its first
 * 48 characters when that leaves 8 or more (a word is not broken off), else after 48, then "…".
 */
const cutTitle = (title) => {
  const chars = [...title];
  let cut = 48;
  for (let i = 47; i >= 0; i--) {
    if (/\s/.test(chars[i])) {
      if (i >= 8) cut = i;
      break;
    }
  }
  return `${chars.slice(0, cut).join('').trim()}…`;
};

before(async () => {
  root = newRoot('kestrune-sending-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  writeFileSync(join(proj, 'empty.txt'), '');
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, events: slowAnswer(['OK']) }]);
  app = await startApp(root);
  // Set-up through the page's own calls: one provider with two models.
  const [a, b] = await withSignedInPage(bridge, app, (page) =>
    addLoopbackModels(page, provider, [
      { model_key: 'loop-a', display_name: 'Loop A' },
      { model_key: 'loop-b', display_name: 'Loop B' },
    ]),
  );
  models = { a, b };
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

/** A fresh browser profile in `lang` at `size`, signed in, on the welcome page with the folder chosen. */
async function openIn(lang, size) {
  await browser?.close();
  ({ browser, page } = await openOnWelcome(bridge, app, { language: lang, size, workspacePath: proj }));
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
}

/** Notes, in the page, when a pending message and a live answer first appear. */
function watchTimeline() {
  return page.evaluate(() => {
    const seen = { pending: null, pendingText: null, live: null };
    window.__seen = seen;
    const look = () => {
      const pending = document.querySelector('[data-testid=pending-message]');
      if (pending && seen.pending === null) {
        seen.pending = performance.now();
        seen.pendingText = pending.textContent;
      }
      if (document.querySelector('[data-testid=live-answer]') && seen.live === null) seen.live = performance.now();
    };
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

/**
 * After a send: the message was shown at once (pending, before any answer), the working line
 * counts up while the answer streams, and at the end the stored copy is there once, the live
 * parts gone.
 */
async function checkTurn(L, text, name) {
  const view = page.getByTestId('session-view');
  await view.waitFor();
  const working = view.getByTestId('working-row');
  await working.waitFor({ timeout: 10000 });
  const seconds = async () => Number(L.working.exec((await working.textContent()).trim())?.[1] ?? NaN);
  assert.ok(Number.isFinite(await seconds()), `working line: ${await working.textContent()}`);
  const live = view.getByTestId('live-answer');
  await live.waitFor({ timeout: 15000 });
  await shot(`${name}-working`);
  // The line stays under the streaming answer and keeps counting.
  const during = await seconds();
  await waitFor('the seconds counting', async () => (await working.count()) === 1 && (await seconds()) > during, 5000);
  const seen = await page.evaluate(() => window.__seen);
  assert.ok(seen.pending !== null, 'the message was shown while on its way');
  assert.ok(seen.live === null || seen.pending <= seen.live, 'shown before the answer began');
  assert.ok(seen.pendingText.includes(text) && seen.pendingText.includes(L.sending), seen.pendingText);
  await live.waitFor({ state: 'detached', timeout: 20000 });
  assert.equal(await working.count(), 0);
  assert.equal(await view.getByTestId('pending-message').count(), 0);
  assert.equal(await view.getByTestId('user-message').filter({ hasText: text }).count(), 1);
  await waitFor('idle', async () => (await view.getAttribute('data-status')) === 'idle');
}

/** Picks a model in the composer's model menu. */
async function pickModel(name) {
  await page.getByTestId('model-menu-button').click();
  await page.locator('.kc-model-menu').getByRole('menuitemradio', { name: new RegExp(name) }).click();
  await page.getByTestId('model-chip').getByText(name).waitFor();
}

async function sendFromWelcome(L, text, model) {
  await pickModel(model);
  await watchTimeline();
  await page.getByTestId('composer-input').fill(text);
  await page.getByTestId('send-button').click();
  await waitFor('the session page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'session');
  return page.getByTestId('session-view').getAttribute('data-session-id');
}

const row = (id) => page.getByTestId('session-list').locator(`[data-testid=session-row][data-session-id="${id}"]`);
const drawer = () => page.locator('[data-testid=sidebar].drawer');
const narrow = () => page.viewportSize().width <= 980;

/** Runs `fn` with the sidebar on screen: in a narrow window the drawer is opened first. */
async function withSidebar(fn) {
  if (narrow() && (await drawer().count()) === 0) {
    await page.getByTestId('titlebar-sidebar').click();
    await drawer().waitFor();
  }
  return fn();
}

/** Opens a page from the sidebar's navigation. */
const navTo = (id) => withSidebar(() => page.getByTestId(`nav-${id}`).click());

for (const [lang, L] of Object.entries(LANGS)) {
  const [first, second] = L.sizes;
  const at = (size) => `${size.width}x${size.height}`;
  const sessions = {};

  test(`${lang} ${at(first)}: the first message shows at once, a working line counts, the cut title ends with …`, async () => {
    await openIn(lang, first);
    await provider.setScript(turnThenTitle(Array.from({ length: 14 }, (_, i) => `word${i} `), L.title));
    sessions.first = await sendFromWelcome(L, L.first, 'Loop A');
    await checkTurn(L, L.first, `${lang}-${at(first)}-first`);
    assert.equal(JSON.parse(called('send_message').at(-1).body).input.model_id, models.a.id);
    // The title task's model answer is longer than 48 characters: kept cut, with the mark.
    const title = cutTitle(L.title);
    await withSidebar(async () => {
      await waitFor('the title', async () => (await row(sessions.first).getAttribute('title')) === title);
      assert.equal(await row(sessions.first).textContent(), title);
      await shot(`${lang}-${at(first)}-answered`);
    });
    if (narrow()) {
      await page.locator('.drawer-backdrop').click({ position: { x: 850, y: 350 } });
      await drawer().waitFor({ state: 'detached' });
    }
  });

  test(`${lang} ${at(first)}: a reload returns to the open session`, async () => {
    await page.reload();
    await page.getByTestId('main-layout').waitFor({ timeout: 20000 });
    const view = page.locator(`[data-testid=session-view][data-session-id="${sessions.first}"]`);
    await view.getByTestId('user-message').filter({ hasText: L.first }).waitFor({ timeout: 20000 });
    assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'session');
    await shot(`${lang}-${at(first)}-reloaded`);
  });

  test(`${lang} ${at(first)}: a first message that fails after its session was made comes back there`, async () => {
    await navTo('welcome');
    await page.getByTestId('welcome-page').waitFor();
    await page.getByTestId('attach-button').click();
    await goToFolderInPicker(page, proj);
    await page.getByTestId('picker-row').filter({ hasText: 'empty.txt' }).click();
    await page.getByTestId('picker-confirm').click();
    await page.getByTestId('file-picker').waitFor({ state: 'detached' });
    const sends = called('send_message').length;
    await page.getByTestId('composer-input').fill(L.failing);
    await page.getByTestId('send-button').click();
    const view = page.getByTestId('session-view');
    // Why, as a sentence in the page's language.
    await view.getByTestId('error-row').filter({ hasText: L.emptyFile }).waitFor({ timeout: 15000 });
    await waitFor('the text back', async () => (await page.getByTestId('composer-input').inputValue()) === L.failing);
    await page.getByTestId('attachment-chips').getByText('empty.txt').waitFor();
    assert.equal(await view.getByTestId('pending-message').count(), 0);
    assert.equal(called('send_message').length, sends);
    await shot(`${lang}-${at(first)}-failed-kept`);
    // Leave it tidy for what follows.
    await page.getByTestId('attachment-chips').getByRole('button').click();
    await page.getByTestId('composer-input').fill('');
  });

  test(`${lang} ${at(second)}: a second session with the other model; each keeps its own`, async () => {
    await page.setViewportSize(second);
    await navTo('welcome');
    await page.getByTestId('welcome-page').waitFor();
    await provider.setScript(turnThenTitle(Array.from({ length: 12 }, (_, i) => `part${i} `), 'Short one'));
    sessions.second = await sendFromWelcome(L, L.second, 'Loop B');
    await checkTurn(L, L.second, `${lang}-${at(second)}-second`);
    assert.equal(JSON.parse(called('send_message').at(-1).body).input.model_id, models.b.id);

    // The narrow window: the drawer lists the sessions within the window and closes after a pick.
    await page.setViewportSize({ width: 900, height: 700 });
    await page.getByTestId('titlebar-sidebar').click();
    await drawer().waitFor();
    const box = await drawer().boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 700 + 0.5, `drawer ${JSON.stringify(box)}`);
    // The list is shown whole (no inner area cut short); the drawer itself scrolls to its end.
    const cut = await drawer().evaluate((el) =>
      [el.querySelector('.sidebar-body'), el.querySelector('[data-testid=session-list]')].map((x) => x.scrollHeight - x.clientHeight),
    );
    assert.deepEqual(cut.map((px) => px <= 1), [true, true], `clipped by ${cut}`);
    const last = page.getByTestId('session-list').getByTestId('session-row').last();
    await last.scrollIntoViewIfNeeded();
    const lastBox = await last.boundingBox();
    assert.ok(lastBox.y >= 0 && lastBox.y + lastBox.height <= 700 + 0.5, `last row ${JSON.stringify(lastBox)}`);
    await row(sessions.first).scrollIntoViewIfNeeded();
    await shot(`${lang}-900x700-drawer`);
    await row(sessions.first).click();
    await drawer().waitFor({ state: 'detached' });
    const firstView = page.locator(`[data-testid=session-view][data-session-id="${sessions.first}"]`);
    await firstView.waitFor();
    // The first session kept the model it was sent with (the chip shows once the composer opens).
    await page.getByTestId('composer-input').click();
    await page.getByTestId('model-chip').getByText('Loop A').waitFor();
    await shot(`${lang}-900x700-picked`);
    // Picking the open session again closes the drawer too.
    await page.getByTestId('titlebar-sidebar').click();
    await drawer().waitFor();
    await row(sessions.first).click();
    await drawer().waitFor({ state: 'detached' });
    await page.getByTestId('titlebar-sidebar').click();
    await row(sessions.second).click();
    await page.locator(`[data-testid=session-view][data-session-id="${sessions.second}"]`).waitFor();
    await page.getByTestId('composer-input').click();
    await page.getByTestId('model-chip').getByText('Loop B').waitFor();

    // A message in the first session goes with its own model.
    await page.getByTestId('titlebar-sidebar').click();
    await row(sessions.first).click();
    await firstView.waitFor();
    await provider.setScript([{ method: 'POST', path: chatPath, events: slowAnswer(['fine']) }]);
    await watchTimeline();
    await page.getByTestId('composer-input').fill('And once more');
    await page.getByTestId('composer-input').press('Enter');
    await waitFor('the send', async () => JSON.parse(called('send_message').at(-1).body).input.content === 'And once more');
    assert.equal(JSON.parse(called('send_message').at(-1).body).input.model_id, models.a.id);
    await firstView.getByTestId('user-message').filter({ hasText: 'And once more' }).waitFor({ timeout: 20000 });
    const seen = await page.evaluate(() => window.__seen);
    assert.ok(seen.pending !== null, 'the message was shown while on its way');
    await waitFor('idle', async () => (await firstView.getByTestId('working-row').count()) === 0);
  });
}
