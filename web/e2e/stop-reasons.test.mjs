// Why an answer ended, as a new user sees it, in a real browser against the real binary: the
// fake provider replays recorded Anthropic streams byte for byte (a refusal after some thinking,
// a paused turn, a stop reason Kestrune does not know yet), and the stored answer shows its text
// with a line saying what the stop reason means, in both languages, at 1440×900 and 900×700,
// with no word of the other language.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { addLoopbackModels, bridgeRecorder, closeAll, openOnWelcome, screenshotter, startFakeProvider, withSignedInPage } from './support.mjs';

let root, proj, app, provider, browser, page;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors } = bridge;
const shot = screenshotter('stop-reasons', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const messagesPath = '/v1/messages';
// The session's title request is not streamed; it gets a plain answer of its own.
const titleAnswer = { content: [{ type: 'text', text: 'Stops' }], stop_reason: 'end_turn', usage: { input_tokens: 3, output_tokens: 1 } };

const CASES = [
  { stream: 'anthropic_refusal.sse', text: "I can't help with that.", key: 'refusal' },
  { stream: 'anthropic_pause_turn.sse', text: 'Let me search the web for that.', key: 'pause' },
  { stream: 'anthropic_unknown_stop.sse', text: 'Done for now.', key: 'other' },
];

const LANGS = {
  'zh-CN': {
    size: { width: 1440, height: 900 },
    other: { width: 900, height: 700 },
    notes: {
      refusal: '模型拒绝了这个请求。',
      pause: '模型暂停了本轮回答。发送一条消息即可让它继续。',
      other: '模型因 Kestrune 尚不认识的原因停止：token_budget_exhausted',
    },
    // Nothing English on the line but the product's name and the provider's own word.
    foreign: (text) => /[A-Za-z]/.test(text.replace('Kestrune', '').replace('token_budget_exhausted', '')),
  },
  'en-US': {
    size: { width: 900, height: 700 },
    other: { width: 1440, height: 900 },
    notes: {
      refusal: 'The model declined this request.',
      pause: 'The model paused its turn. Send a message to let it continue.',
      other: 'The model stopped for a reason Kestrune does not know yet: token_budget_exhausted',
    },
    foreign: (text) => /[\u3400-\u9fff]/.test(text),
  },
};

before(async () => {
  root = newRoot('kestrune-stop-reasons-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, []);
  app = await startApp(root);
  await withSignedInPage(bridge, app, (page) =>
    addLoopbackModels(page, provider, [{ model_key: 'claude-loop', display_name: 'Claude Loop' }], { protocol: 'anthropic' }),
  );
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

async function openIn(lang, size) {
  await browser?.close();
  ({ browser, page } = await openOnWelcome(bridge, app, { language: lang, size, workspacePath: proj }));
}

/** Sends `text` from the welcome page and waits for the stored answer of the new session. */
async function sendAndWait(text, answerText) {
  await page.getByTestId('composer-input').fill(text);
  await page.getByTestId('send-button').click();
  const view = page.getByTestId('session-view');
  await view.waitFor();
  await waitFor('the stored answer', async () => (await view.getByTestId('assistant-message').filter({ hasText: answerText }).count()) === 1);
  await waitFor('idle', async () => (await view.getAttribute('data-status')) === 'idle');
  return view.getByTestId('assistant-message').filter({ hasText: answerText });
}

for (const [lang, L] of Object.entries(LANGS)) {
  for (const size of [L.size, L.other]) {
    test(`${lang} ${size.width}x${size.height}: a stored answer says why it stopped`, async () => {
      await openIn(lang, size);
      for (const c of CASES) {
        await provider.setScript([
          { method: 'POST', path: messagesPath, times: 1, stream: c.stream },
          { method: 'POST', path: messagesPath, body: titleAnswer },
        ]);
        const answer = await sendAndWait(`Why did you stop? (${c.key})`, c.text);
        const note = answer.getByTestId('stop-reason');
        assert.equal((await note.textContent()).trim(), L.notes[c.key]);
        assert.ok(await note.isVisible(), 'the line is on screen');
        assert.equal(L.foreign(await note.textContent()), false, `no word of the other language: ${await note.textContent()}`);
        await shot(`${lang}-${size.width}x${size.height}-${c.key}`);
        await openIn(lang, size);
      }
    });
  }
}

test('an answer that simply ended has no such line', async () => {
  await openIn('en-US', { width: 1440, height: 900 });
  await provider.setScript([
    { method: 'POST', path: messagesPath, times: 1, stream: 'anthropic_text.sse' },
    { method: 'POST', path: messagesPath, body: titleAnswer },
  ]);
  const answer = await sendAndWait('Just answer', 'Hello! I can help with that.');
  assert.equal(await answer.getByTestId('stop-reason').count(), 0);
  assert.deepEqual(errors, []);
});
