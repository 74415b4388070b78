// Kestrune ended under an answer it is streaming, in a real browser against the real binary, round
// after round: a new chat begun on the welcome page (the way a new user asks the first question),
// an answer of 250 ms a word, and the app killed outright (SIGKILL) or asked to quit (SIGTERM)
// once a dozen words and more are on screen. Every round, in English and Chinese at 1440×900 and
// 900×700, the open page keeps the question, every word it showed before the end (the page's own
// record of its live answer is the measure) and the one line saying Kestrune stopped, in the
// page's language; and while the answer streamed it was never shown twice, as a finished message
// above its live copy.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import {
  assertCleanExit,
  bridgeRecorder,
  chatAnswer,
  chatPath,
  closeAll,
  openOnWelcome,
  screenshotter,
  setUpLoopbackProject,
  startFakeProvider,
  until,
} from './support.mjs';

const WIDE = { width: 1440, height: 900 };
const SMALL = { width: 900, height: 700 };
const WORDS = Array.from({ length: 80 }, (_, i) => `word${i + 1} `);
// The words on screen before the end: the issue was met after fourteen.
const SHOWN_BEFORE_END = 14;

const LINE = {
  'en-US': 'Kestrune stopped before this answer was finished. What it wrote so far is kept; start Kestrune again to go on.',
  'zh-CN': 'Kestrune 在这条回答完成之前停止了。已写出的内容会保留；重新启动 Kestrune 后即可继续。',
};

let root, proj, app, provider, browser, page, port;
// While Kestrune is down on purpose the browser reports the refused reconnections; a Kestrune
// started again is locked, and the page's calls before its PIN is given are answered 401 there.
let appAway = false;
const bridge = bridgeRecorder({
  console: ['error'],
  labelConsole: true,
  expected: (text) =>
    /status of 40[01]/.test(text) ||
    (appAway && /net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|INCOMPLETE_CHUNKED_ENCODING|EMPTY_RESPONSE)|status of 503/.test(text)),
});
const { errors } = bridge;
const shot = screenshotter('killed-mid-answer', () => page);

before(async () => {
  root = newRoot('kestrune-killed-mid-answer-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, events: chatAnswer(WORDS, 250) }]);
  app = await startApp(root);
  port = app.port;
  await setUpLoopbackProject(bridge, app, provider, proj);
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

/** What the page showed of its live answer, recorded by the page itself on every change. */
function recordLiveAnswer() {
  return page.evaluate(() => {
    const seen = (window.__kestruneSeen = { longest: '', split: [] });
    new MutationObserver(() => {
      const live = document.querySelector('[data-testid="live-answer"]');
      const text = live?.textContent ?? '';
      if (text.length > seen.longest.length) seen.longest = text;
      // A finished message beside the live answer is the answer shown twice.
      if (live && document.querySelector('[data-testid="session-view"]:not([hidden]) [data-testid="assistant-message"]')) {
        seen.split.push([...document.querySelectorAll('[data-testid="assistant-message"]')].map((m) => m.textContent));
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

const ROUNDS = [
  ['en-US', WIDE, 'SIGKILL'],
  ['zh-CN', SMALL, 'SIGKILL'],
  ['en-US', SMALL, 'SIGKILL'],
  ['zh-CN', WIDE, 'SIGKILL'],
  ['en-US', WIDE, 'SIGKILL'],
  ['zh-CN', SMALL, 'SIGKILL'],
  ['en-US', SMALL, 'SIGTERM'],
  ['zh-CN', WIDE, 'SIGTERM'],
];

for (const [n, [lang, size, how]] of ROUNDS.entries()) {
  test(`round ${n + 1}, ${lang} ${size.width}×${size.height}, ${how}: the question, every word shown and one line stay`, async () => {
    ({ browser, page } = await openOnWelcome(bridge, app, { language: lang, size, workspacePath: proj }));
    await recordLiveAnswer();
    const question = `Round ${n + 1}: tell me a long story (${lang})`;
    await page.getByTestId('composer-input').fill(question);
    await page.keyboard.press('Enter');
    const view = page.locator('[data-testid=session-view]:not([hidden])');
    // A new chat on a machine running many browsers at once can take a while to open.
    await view.waitFor({ timeout: 45000 });
    const liveWords = async () => ((await page.evaluate(() => window.__kestruneSeen.longest)).match(/word\d+/g) ?? []).length;
    await until(`${SHOWN_BEFORE_END} words on screen`, async () => (await liveWords()) >= SHOWN_BEFORE_END, 30000);

    appAway = true;
    try {
      if (how === 'SIGKILL') await app.kill('SIGKILL');
      else assertCleanExit(await app.stop(), app);
      await checkKept(view, lang, question, `round-${n + 1}-${how}-${lang}-${size.width}`);
    } finally {
      await browser.close();
      browser = null;
      // Started again on the same data and port for the next round.
      app = await startApp(root, { port });
      appAway = false;
    }
  });
}

test('a page opened while the answer streams shows it once, growing, and keeps it when Kestrune is killed', async () => {
  for (const [lang, size] of [
    ['en-US', SMALL],
    ['zh-CN', WIDE],
  ]) {
    ({ browser, page } = await openOnWelcome(bridge, app, { language: lang, size, workspacePath: proj }));
    const question = `Joined late (${lang})`;
    await page.getByTestId('composer-input').fill(question);
    await page.keyboard.press('Enter');
    const view = page.locator('[data-testid=session-view]:not([hidden])');
    await view.getByTestId('live-answer').waitFor({ timeout: 20000 });
    // The page is opened again mid-answer: it joins a turn whose beginning only the store has.
    await page.reload();
    await view.waitFor({ timeout: 20000 });
    await recordLiveAnswer();
    const answer = view.getByTestId('assistant-message');
    const text = view.getByTestId('assistant-message').getByTestId('message-text');
    const words = async () => (((await text.count()) ? await text.first().textContent() : '').match(/word\d+/g) ?? []).length;
    const first = await until('the stored answer so far', async () => (await words()) || false, 20000);
    await until('the answer growing', async () => (await words()) >= Math.max(SHOWN_BEFORE_END, first + 4), 30000);
    const before = await text.first().textContent();
    assert.equal(await view.getByTestId('live-answer').count(), 0, 'shown once, from the store');
    assert.equal(await answer.count(), 1);
    // Still being written: drawn with its cursor.
    assert.equal(await answer.getByTestId('stream-cursor').count(), 1);
    appAway = true;
    try {
      await app.kill('SIGKILL');
      const line = view.getByTestId('notice-lost-with-app');
      await line.waitFor({ timeout: 20000 });
      assert.equal(await line.textContent(), LINE[lang]);
      const kept = await text.first().textContent();
      assert.ok(kept.startsWith(before.replace(/\s+$/, '')), `nothing shown is dropped: ${before} → ${kept}`);
      assert.ok(WORDS.join('').startsWith(kept.replace(/\s+$/, '')), kept);
      assert.equal(await answer.getByTestId('stream-cursor').count(), 0, 'no longer shown as being written');
      assert.equal((await view.getByTestId('user-message').allTextContents()).filter((q) => q.includes(question)).length, 1);
      assert.deepEqual((await page.evaluate(() => window.__kestruneSeen)).split, []);
      await shot(`joined-${lang}-${size.width}`);
    } finally {
      await browser.close();
      browser = null;
      app = await startApp(root, { port });
      appAway = false;
    }
  }
});

/** What the page shows once Kestrune is gone: the question, every word it showed and the one line. */
async function checkKept(view, lang, question, name) {
  const line = view.getByTestId('notice-lost-with-app');
  await line.waitFor({ timeout: 20000 });
  // The page has tried to reach Kestrune again and knows it is away: still the same.
  await until('the connection bar', () => page.getByTestId('connection-bar').isVisible(), 20000);
  const seen = await page.evaluate(() => window.__kestruneSeen);
  const kept = await view.getByTestId('live-answer').textContent();
  assert.equal(kept, seen.longest, 'every word the page showed is still there');
  assert.ok((kept.match(/word\d+/g) ?? []).length >= SHOWN_BEFORE_END, kept);
  assert.ok(WORDS.join('').startsWith(kept), `the words in their order: ${kept}`);
  assert.deepEqual(seen.split, [], 'the answer was shown twice while it streamed');
  assert.equal(await view.getByTestId('assistant-message').count(), 0);
  assert.equal(await line.count(), 1);
  assert.equal(await line.textContent(), LINE[lang]);
  // The question once, as sent or as stored.
  const questions = (await view.getByTestId('user-message').allTextContents()).concat(await view.getByTestId('pending-message').allTextContents());
  assert.equal(questions.filter((q) => q.includes(question)).length, 1, JSON.stringify(questions));
  // Nothing else says it failed, and nothing offers a retry of a turn that may still be settled.
  assert.equal(await view.getByTestId('error-row').count(), 0);
  assert.equal(await view.getByTestId('warning-card').count(), 0);
  if (lang === 'zh-CN') assert.doesNotMatch(await line.textContent(), /\b(?!Kestrune\b)[A-Za-z]{2,}/);
  await shot(name);
}
