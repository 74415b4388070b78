// What a user meets when something fails, in a real browser against the real binary, in English and
// Chinese at 1440×900 and 900×700: a language chosen on the set-up and lock screens leaves the
// focus in the field it was in; "Save and test" of a provider whose address does not answer, or
// answers with a web page, stays open and says why; a provider that refuses the connection, the
// key (401), the model (403), the rate (429), has a server error (500), answers with a web page,
// answers too late, cuts its stream mid-answer or is paused after failing turns in a row is each
// told in one or two sentences of the page's language with what to do (the provider's settings
// where they are the fix), the provider's own words kept in the details without the key; one
// failed turn is one "Failed" row, which stays after a reload; two failed turns leave the
// provider usable for the third; a message that did not get into the transcript comes back to
// the composer selected; and the page of a turn Kestrune quit or crashed under keeps the question
// and the answer so far, with one line that says so.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import {
  assertCleanExit,
  bridgeRecorder,
  chatAnswer,
  chatPath,
  closeAll,
  invokeNative,
  openPage,
  presetStorage,
  resizeWindow,
  screenshotter,
  signIn,
  startFakeProvider,
  until,
} from './support.mjs';

const WIDE = { width: 1440, height: 900 };
const SMALL = { width: 900, height: 700 };
const KEY = 'sk-e2e-failures-7f3a9c2e51';
const PIN = '1357';

let root, proj, app, provider, browser, page, deadPort;
// While Kestrune is away on purpose, the browser reports the refused reconnections.
let appAway = false;
const bridge = bridgeRecorder({
  console: ['error'],
  labelConsole: true,
  expected: (text) => /status of 40[01]/.test(text) || (appAway && /net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|INCOMPLETE_CHUNKED_ENCODING)/.test(text)),
});
const { errors } = bridge;
const shot = screenshotter('provider-failures', () => page);

// The providers' own error bodies, as their API references publish them; the key-refusal echoes
// the key it was sent, as some services do, so the details must show it masked.
const OPENAI_401 = {
  error: { message: `Incorrect API key provided: ${KEY}. You can find your API key at https://platform.openai.com/account/api-keys.`, type: 'invalid_request_error', param: null, code: 'invalid_api_key' },
};
const OPENAI_429 = {
  error: { message: 'Rate limit reached for requests. Limit: 3 / min. Please try again in 20s.', type: 'requests', param: null, code: 'rate_limit_exceeded' },
};
const OPENAI_500 = {
  error: { message: 'The server had an error while processing your request. Sorry about that!', type: 'server_error', param: null, code: null },
};
// A region or an organisation the key may not serve (OpenAI's 403).
const OPENAI_403 = {
  error: { message: 'Country, region, or territory not supported', type: 'request_forbidden', param: null, code: 'unsupported_country_region_territory' },
};
// The page a web server answers at an address that is no model API (a wrong base URL).
const WEB_PAGE =
  '<!doctype html>\n<html><head><title>Welcome to nginx!</title></head>\n<body><h1>Welcome to nginx!</h1>\n<p>If you see this page, the nginx web server is successfully installed and working.</p></body></html>\n';
// A stream the provider cuts in the middle of its answer: the first words arrive, then the
// connection closes mid-event.
const HALF = chatAnswer(['The first half', ' and the rest'], 300);
const halfWay = Buffer.byteLength(`data: ${JSON.stringify(HALF[0].data)}\n\n`) + 12;

const SCRIPT = [
  { method: 'POST', path: chatPath, model: 'key-refused', status: 401, body: OPENAI_401 },
  { method: 'POST', path: chatPath, model: 'barred', status: 403, body: OPENAI_403 },
  { method: 'POST', path: chatPath, model: 'busy', status: 429, headers: { 'Retry-After': '20' }, body: OPENAI_429 },
  { method: 'POST', path: chatPath, model: 'broken', status: 500, body: OPENAI_500 },
  { method: 'POST', path: chatPath, model: 'webpage', body: WEB_PAGE, content_type: 'text/html' },
  { method: 'POST', path: chatPath, model: 'cut', events: HALF, drop_after: halfWay },
  // Two turns of three attempts each fail (the dialog's two repeats), then the third answers.
  { method: 'POST', path: chatPath, model: 'twice', status: 500, body: OPENAI_500, times: 6 },
  { method: 'POST', path: chatPath, model: 'twice', events: chatAnswer(['Here at the third try']) },
  { method: 'POST', path: chatPath, model: 'flaky', status: 500, body: OPENAI_500 },
  { method: 'POST', path: chatPath, model: 'late', delay_ms: 4000, events: chatAnswer(['too late']) },
  { method: 'POST', path: chatPath, model: 'slow', events: chatAnswer(['The answer so far', ' goes on', ...Array(60).fill(' and on')], 400) },
];

const LANGS = {
  'en-US': {
    failed: 'Failed',
    settings: 'Provider settings',
    sentence: {
      provider_unreachable: 'Dead could not be reached. Check its address in the provider settings and that its server is running.',
      provider_key_refused: 'Keyed refused the API key. Enter a valid key in the provider settings.',
      provider_no_access:
        'Barred accepted the API key, but the key may not use this model. Check what the key is allowed to use, or choose another model in the provider settings.',
      provider_rate_limited: 'Busy is limiting requests right now. Wait 20 s, then retry.',
      provider_server_error: 'Broken had an error on its own side. Retry in a moment; if it keeps failing, the service may be down.',
      provider_unreadable_answer:
        "Webpage answered with something that is not a model's answer, such as a web page. Check its address in the provider settings.",
      provider_stream_cut: 'Cut stopped in the middle of its answer. What arrived is kept; retry to get the whole answer.',
      provider_circuit_open: /^The last 3 turns with Flaky failed, so Kestrune pauses it for \d+ s\. Check the provider settings, or retry after the pause\.$/,
      provider_timed_out: 'Late did not answer in time. Retry, or check its address in the provider settings.',
    },
    savedButFailed: 'Configuration saved, but the connection test failed: Nowhere could not be reached. Check its address in the provider settings and that its server is running.',
    savedButWebPage:
      "Configuration saved, but the connection test failed: Webpage answered with something that is not a model's answer, such as a web page. Check its address in the provider settings.",
    cardFailed: 'Test · Failed · Nowhere could not be reached. Check its address in the provider settings and that its server is running.',
    lostWithApp: 'Kestrune stopped before this answer was finished. What it wrote so far is kept; start Kestrune again to go on.',
    modelGone: 'The model chosen for this chat no longer exists. Choose another model in the message box, then send again.',
  },
  'zh-CN': {
    failed: '失败',
    settings: '服务商设置',
    sentence: {
      provider_unreachable: '无法连接 Dead。请在服务商设置中检查它的地址，并确认其服务器正在运行。',
      provider_key_refused: 'Keyed 拒绝了 API 密钥。请在服务商设置中填写有效的密钥。',
      provider_no_access: 'Barred 接受了 API 密钥，但该密钥无权使用此模型。请检查密钥的使用权限，或在服务商设置中选择其他模型。',
      provider_rate_limited: 'Busy 目前正在限制请求频率。请等待 20 秒后重试。',
      provider_server_error: 'Broken 自身出现了错误。请稍后重试；如果一直失败，该服务可能暂时不可用。',
      provider_unreadable_answer: 'Webpage 返回的内容不是模型的回答（例如一个网页）。请在服务商设置中检查它的地址。',
      provider_stream_cut: 'Cut 在回答中途停止了。已收到的内容会保留；重试即可获得完整回答。',
      provider_circuit_open: /^最近 3 轮对话中 Shaky 都失败了，Kestrune 将暂停使用它 \d+ 秒。请检查服务商设置，或在暂停结束后重试。$/,
      provider_timed_out: 'Late 没有及时响应。请重试，或在服务商设置中检查它的地址。',
    },
    savedButFailed: '配置已保存，但连接测试失败：无法连接 Nowhere。请在服务商设置中检查它的地址，并确认其服务器正在运行。',
    savedButWebPage: '配置已保存，但连接测试失败：Webpage 返回的内容不是模型的回答（例如一个网页）。请在服务商设置中检查它的地址。',
    cardFailed: '测试 · 失败 · 无法连接 Nowhere。请在服务商设置中检查它的地址，并确认其服务器正在运行。',
    lostWithApp: 'Kestrune 在这条回答完成之前停止了。已写出的内容会保留；重新启动 Kestrune 后即可继续。',
    modelGone: '为此对话选择的模型已不存在。请在输入框中选择其他模型，然后再次发送。',
  },
};

// The names the tests gave (providers, the product, the key's name) are the only Latin words a
// Chinese sentence may hold.
const NAMES = /Kestrune|API|Dead|Keyed|Barred|Busy|Broken|Webpage|Cut|Shaky|Late|Nowhere|Twice/g;
function assertOnlyChinese(text, what) {
  assert.doesNotMatch(text.replace(NAMES, ''), /[A-Za-z]/, `${what} holds an English word: ${text}`);
}
function assertNoChinese(text, what) {
  assert.doesNotMatch(text, /[\u3400-\u9fff]/, `${what} holds a Chinese word: ${text}`);
}
const assertLanguage = (lang, text, what) => (lang === 'zh-CN' ? assertOnlyChinese(text, what) : assertNoChinese(text, what));

/** A loopback port nobody listens on. */
async function closedPort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

before(async () => {
  root = newRoot('kestrune-failures-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  provider = await startFakeProvider(root, SCRIPT);
  deadPort = await closedPort();
  app = await startApp(root);
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

/** A fresh browser in `lang` at `size`, storage preset, on the app's address (not signed in). */
async function fresh(lang, size, storage = {}) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge, { size, storage: { 'kestrune.locale': lang, 'kestrune.workspacePath': proj, ...storage } }));
}

const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName);

/** Picks `code` from the ⚙ of the lock screen; the popover stays open on the new language. */
async function chooseLockLanguage(code) {
  if (!(await page.getByTestId('login-settings').isVisible())) await page.getByTestId('login-settings-button').click();
  await page.locator(`[data-testid=login-language][data-language=${code}]`).click();
  await until(`${code} chosen`, async () => (await page.evaluate(() => document.documentElement.lang)) === code);
}

test('choosing a language on the set-up and lock screens returns the focus to the field it was in', async () => {
  for (const [lang, other, size] of [
    ['en-US', 'zh-CN', WIDE],
    ['zh-CN', 'en-US', SMALL],
  ]) {
    await fresh(lang, size);
    await page.goto(app.address);
    await page.locator('[data-testid=lock-screen][data-mode=setup]').waitFor();
    await page.getByTestId('account').click();
    await page.keyboard.type('tes');
    await chooseLockLanguage(other);
    assert.equal(await focused(), 'account', `${lang}: the account field has the focus back`);
    await page.keyboard.type('ter');
    assert.equal(await page.getByTestId('account').inputValue(), 'tester');
    await page.getByTestId('pin').click();
    await page.keyboard.type('13');
    await chooseLockLanguage(lang);
    assert.equal(await focused(), 'pin', `${lang}: the PIN field has the focus back`);
    await page.keyboard.type('57');
    assert.equal(await page.getByTestId('pin').inputValue(), PIN);
    await shot(`setup-language-${lang}-${size.width}`);
  }
  await page.keyboard.press('Escape');
  await page.getByTestId('lock-submit').click();
  await page.getByTestId('main-layout').waitFor({ timeout: 20000 });

  // The unlock screen of a new tab: the PIN field, language chosen, focus back in it.
  await fresh('en-US', WIDE);
  await page.goto(app.address);
  await page.locator('[data-testid=lock-screen][data-mode=unlock]').waitFor();
  await page.getByTestId('account').fill('tester');
  await page.getByTestId('pin').click();
  await page.keyboard.type('1');
  await chooseLockLanguage('zh-CN');
  assert.equal(await focused(), 'pin');
  await page.keyboard.type('357');
  assert.equal(await page.getByTestId('pin').inputValue(), PIN);
  await shot('unlock-language-zh-1440');
});

/** Opens the page signed in on the welcome page. */
async function signedIn(lang, size, storage = {}) {
  await fresh(lang, size, storage);
  await signIn(page, app.address, { pin: PIN, language: lang });
}

test('"Save and test" of an address that does not answer keeps the dialog open with the reason, and leads nowhere else', async () => {
  for (const [lang, size] of [
    ['en-US', WIDE],
    ['zh-CN', SMALL],
  ]) {
    const L = LANGS[lang];
    await signedIn(lang, size);
    await page.getByTestId('welcome-page').waitFor();
    const typed = `typed while adding a provider ${lang}`;
    await page.getByTestId('composer-input').fill(typed);
    await page.getByTestId('no-model-bar').getByTestId('add-provider').click();
    await until('the models page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'models');
    const dialog = page.getByTestId('model-dialog');
    if (!(await dialog.isVisible())) await page.getByTestId('models-add').click();
    await dialog.waitFor();
    await page.getByTestId('field-base-url').fill(`http://127.0.0.1:${deadPort}/v1`);
    await page.getByTestId('field-api-key').fill(KEY);
    await page.getByTestId('field-display-name').fill('Nowhere');
    await page.getByTestId('field-model-key').fill(`nowhere-${lang}`);
    await page.getByTestId('dialog-save-test').click();
    const error = page.getByTestId('dialog-error');
    await error.waitFor({ timeout: 30000 });
    assert.equal(await error.textContent(), L.savedButFailed);
    assertLanguage(lang, await error.textContent(), 'the dialog line');
    // Still there, now editing the saved provider; the page stayed where it was.
    assert.equal(await dialog.getAttribute('data-mode'), 'edit');
    assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'models');
    await page.getByTestId('dialog-error-details').locator('summary').click();
    const detail = await page.getByTestId('dialog-error-details').locator('pre').textContent();
    assert.match(detail, new RegExp(`Failed to connect to 127\\.0\\.0\\.1 port ${deadPort}`));
    await shot(`save-test-failed-${lang}-${size.width}`);
    await resizeWindow(page, size === WIDE ? SMALL : WIDE);
    await shot(`save-test-failed-${lang}-${size === WIDE ? SMALL.width : WIDE.width}`);
    // The provider was saved: it is on the list, and closing the dialog keeps it there.
    await page.getByTestId('dialog-close').click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok((await invokeNative(app, 'list_providers')).some((p) => p.name === 'Nowhere'));
    assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'models');
    // Its card says the same sentence, as the test just left it and as the store keeps it after a
    // reload, with the provider's own words in its details.
    const card = page.getByTestId('model-card').filter({ has: page.getByTestId('model-name').getByText('Nowhere', { exact: true }) });
    const checkCard = async (when) => {
      const line = card.getByTestId('test-line');
      await until(`${lang} ${when}: the card's failed test`, async () => (await line.getAttribute('data-state')) === 'failed');
      assert.equal(await line.textContent(), L.cardFailed, `${lang} ${when}`);
      // What shows of the card, its details closed; its glyph (the name's initial), the model's key
      // and the brand are names.
      const shown = (await card.innerText()).replace(/^N\n/, '').replace(`nowhere-${lang}`, '').replace('OpenAI', '');
      assertLanguage(lang, shown, `the card ${when}`);
      await card.getByTestId('test-details').locator('summary').click();
      const words = await card.getByTestId('test-details').locator('pre').textContent();
      assert.match(words, new RegExp(`Failed to connect to 127\\.0\\.0\\.1 port ${deadPort}`));
      assert.ok(!words.includes(KEY), `the key is masked in the card's details: ${words}`);
    };
    await checkCard('after the test');
    await shot(`card-test-failed-${lang}-${page.viewportSize().width}`);
    await page.reload();
    await page.getByTestId('main-layout').waitFor({ timeout: 20000 });
    await page.getByTestId('main-view').waitFor();
    if ((await page.getByTestId('main-view').getAttribute('data-page')) !== 'models') {
      if (!(await page.getByTestId('nav-models').isVisible())) await page.getByTestId('titlebar-sidebar').click();
      await page.getByTestId('nav-models').click();
    }
    await resizeWindow(page, size);
    await checkCard('after a reload');
    await shot(`card-test-failed-${lang}-${size.width}`);
    // The next run starts without a provider again, from the welcome page's banner.
    for (const m of await invokeNative(app, 'list_models')) await invokeNative(app, 'delete_model', { id: m.id });
    for (const p of await invokeNative(app, 'list_providers')) await invokeNative(app, 'delete_provider', { id: p.id });
  }
});

test('"Save and test" of an address that answers with a web page says so in the page language, not in the test\'s own words', async () => {
  for (const [lang, size] of [
    ['zh-CN', WIDE],
    ['en-US', SMALL],
  ]) {
    const L = LANGS[lang];
    await signedIn(lang, size);
    await page.getByTestId('welcome-page').waitFor();
    await page.getByTestId('no-model-bar').getByTestId('add-provider').click();
    await until('the models page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'models');
    const dialog = page.getByTestId('model-dialog');
    if (!(await dialog.isVisible())) await page.getByTestId('models-add').click();
    await dialog.waitFor();
    await page.getByTestId('field-base-url').fill(`${provider.base}/v1`);
    await page.getByTestId('field-api-key').fill(KEY);
    await page.getByTestId('field-display-name').fill('Webpage');
    await page.getByTestId('field-model-key').fill('webpage');
    await page.getByTestId('dialog-save-test').click();
    const error = page.getByTestId('dialog-error');
    await error.waitFor({ timeout: 30000 });
    assert.equal(await error.textContent(), L.savedButWebPage);
    assertLanguage(lang, await error.textContent(), 'the dialog line');
    // The test's own words ("provider request failed (parse)") are nowhere on the page.
    assert.ok(!(await page.locator('body').innerText()).includes('provider request failed'), 'no raw test words');
    await page.getByTestId('dialog-error-details').locator('summary').click();
    assert.match(await page.getByTestId('dialog-error-details').locator('pre').textContent(), /parse error/);
    await shot(`save-test-web-page-${lang}-${size.width}`);
    await page.getByTestId('dialog-close').click();
    await dialog.waitFor({ state: 'detached' });
    for (const m of await invokeNative(app, 'list_models')) await invokeNative(app, 'delete_model', { id: m.id });
    for (const p of await invokeNative(app, 'list_providers')) await invokeNative(app, 'delete_provider', { id: p.id });
  }
});

/** A provider with one model, made through the native side; resolves to {provider, model}. */
async function addProvider(name, baseUrl, modelKey, { timeoutMs = 30000 } = {}) {
  const p = await invokeNative(app, 'create_provider', {
    input: { name, protocol: 'openai', base_url: baseUrl, api_key: KEY, default_headers_json: '{}', timeout_ms: timeoutMs, max_retries: 0 },
  });
  const model = await invokeNative(app, 'create_model', {
    input: { provider_id: p.id, model_key: modelKey, display_name: name, endpoint_mode: 'chat_completions' },
  });
  return { provider: p, model };
}

// Each failure a user can meet, by the code the page tells it from.
const CASES = [
  { kind: 'provider_unreachable', name: 'Dead', settings: true },
  { kind: 'provider_key_refused', name: 'Keyed', key: 'key-refused', settings: true, detail: /invalid_api_key/ },
  { kind: 'provider_no_access', name: 'Barred', key: 'barred', settings: true, detail: /unsupported_country_region_territory/ },
  { kind: 'provider_rate_limited', name: 'Busy', key: 'busy', settings: false, detail: /rate_limit_exceeded/ },
  { kind: 'provider_server_error', name: 'Broken', key: 'broken', settings: false, detail: /server had an error/ },
  { kind: 'provider_unreadable_answer', name: 'Webpage', key: 'webpage', settings: true, detail: /<!doctype html>/ },
  { kind: 'provider_stream_cut', name: 'Cut', key: 'cut', settings: false, kept: 'The first half' },
  { kind: 'provider_circuit_open', name: 'Flaky', key: 'flaky', settings: true },
  { kind: 'provider_timed_out', name: 'Late', key: 'late', settings: true, timeoutMs: 1000 },
];
const made = {};

async function sessionFor(name, lang) {
  const ws = await invokeNative(app, 'register_workspace', { rootPath: proj });
  return invokeNative(app, 'create_session', { input: { title: `${name} ${lang}`, workspace_id: ws.id } });
}

/** Opens the session `s` in the signed-in page. */
async function openSession(s) {
  await page.keyboard.press('Control+p');
  await page.getByTestId('palette-input').fill(s.title);
  await page.keyboard.press('Enter');
  const view = page.locator(`[data-testid=session-view][data-session-id="${s.id}"]`);
  await view.waitFor();
  return view;
}

test('every provider failure is one Failed row saying what happened and what to do, in the page language, also after a reload', async () => {
  for (const c of CASES) {
    if (c.kind === 'provider_circuit_open') continue;
    const base = c.kind === 'provider_unreachable' ? `http://127.0.0.1:${deadPort}/v1` : `${provider.base}/v1`;
    made[c.kind] = await addProvider(c.name, base, c.key ?? 'dead', { timeoutMs: c.timeoutMs });
  }
  for (const [lang, size] of [
    ['en-US', WIDE],
    ['zh-CN', SMALL],
  ]) {
    const L = LANGS[lang];
    // A provider of its own per language, so that its pause starts in this run.
    made.provider_circuit_open = await addProvider(lang === 'en-US' ? 'Flaky' : 'Shaky', `${provider.base}/v1`, 'flaky');
    const sessions = {};
    for (const c of CASES) sessions[c.kind] = await sessionFor(c.name, lang);
    const sessionModels = Object.fromEntries(CASES.map((c) => [sessions[c.kind].id, made[c.kind].model.id]));
    await signedIn(lang, size, { 'kestrune.sessionModels': JSON.stringify(sessionModels) });
    for (const c of CASES) {
      const s = sessions[c.kind];
      if (c.kind === 'provider_circuit_open') {
        // Three failures in a row (in a session of their own) pause the provider.
        const w = await sessionFor(`${c.name} warm-up`, lang);
        for (let i = 0; i < 3; i++) {
          await assert.rejects(
            invokeNative(app, 'send_message', { input: { session_id: w.id, thread_id: w.root_thread_id, content: `warm-up ${i}`, model_id: made[c.kind].model.id } }),
          );
        }
      }
      const view = await openSession(s);
      const question = `Does ${c.name} answer? (${lang})`;
      await page.getByTestId('composer-input').fill(question);
      await page.keyboard.press('Enter');
      const row = view.locator(`[data-testid=error-row][data-failure=${c.kind}]`);
      await row.waitFor({ timeout: 30000 }).catch(async (e) => {
        throw new Error(`${e.message}\nview: ${await view.textContent()}`);
      });
      // Settled: the turn's stored answer is in and the view is idle.
      await until(`${c.kind}: the turn settled`, async () => (await view.getAttribute('data-status')) === 'idle' && (await page.getByTestId('working-row').count()) === 0);
      const check = async (when) => {
        assert.equal(await view.getByTestId('error-row').count(), 1, `${c.kind} ${when}: one Failed row`);
        const sentence = await row.getByTestId('error-sentence').textContent();
        if (L.sentence[c.kind] instanceof RegExp) assert.match(sentence, L.sentence[c.kind]);
        else assert.equal(sentence, L.sentence[c.kind], `${c.kind} ${when}`);
        assertLanguage(lang, (await row.textContent()).replace(/\s+/g, ' '), `${c.kind} row ${when}`);
        assert.equal(await row.locator('.tl-error-label').textContent(), L.failed);
        assert.equal(await row.getByTestId('error-retry').count(), 1, `${c.kind} ${when}: Retry`);
        assert.equal(await row.getByTestId('error-settings').count(), c.settings ? 1 : 0, `${c.kind} ${when}: settings button`);
        // What arrived before a cut is kept above the row.
        if (c.kept) assert.ok((await view.textContent()).includes(c.kept), `${c.kind} ${when}: the answer so far is kept`);
        // The provider's own words, on demand, without the key.
        await row.getByTestId('error-details-toggle').click();
        const detail = await row.getByTestId('error-details').textContent();
        if (c.detail) assert.match(detail, c.detail);
        assert.ok(!detail.includes(KEY), `${c.kind}: the key is masked in the details: ${detail}`);
        await row.getByTestId('error-details-toggle').click();
      };
      await check('live');
      // The question is in the transcript once, so it does not come back to the composer.
      assert.equal(await view.getByTestId('user-message').filter({ hasText: question }).count() + (await view.getByTestId('pending-message').count()), 1);
      assert.equal(await page.getByTestId('composer-input').inputValue(), '');
      await shot(`${c.kind}-${lang}-${size.width}`);
      await page.reload();
      await page.getByTestId('main-layout').waitFor({ timeout: 20000 });
      await view.waitFor();
      await row.waitFor();
      await check('after a reload');
      if (c.kind === 'provider_key_refused') {
        await resizeWindow(page, size === WIDE ? SMALL : WIDE);
        await shot(`${c.kind}-${lang}-${size === WIDE ? SMALL.width : WIDE.width}`);
        // The way to the fix: the model's settings, where the key is.
        await row.getByTestId('error-settings').click();
        const dialog = page.getByTestId('model-dialog');
        await dialog.waitFor();
        assert.equal(await dialog.getAttribute('data-mode'), 'edit');
        assert.equal(await page.getByTestId('field-display-name').inputValue(), 'Keyed');
        await shot(`settings-from-failure-${lang}`);
        await page.getByTestId('dialog-close').click();
        await resizeWindow(page, size);
      }
    }
  }
});

test('two failed turns in a row leave the provider usable for the third, whatever its retries made', async () => {
  // Two repeats, as a provider made in the dialog has: each failed turn made three attempts.
  const p = await invokeNative(app, 'create_provider', {
    input: { name: 'Twice', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: KEY, default_headers_json: '{}', timeout_ms: 30000, max_retries: 2 },
  });
  const model = await invokeNative(app, 'create_model', {
    input: { provider_id: p.id, model_key: 'twice', display_name: 'Twice', endpoint_mode: 'chat_completions' },
  });
  const s = await sessionFor('Twice', 'en-US');
  await signedIn('en-US', WIDE, { 'kestrune.sessionModels': JSON.stringify({ [s.id]: model.id }) });
  const view = await openSession(s);
  for (const [i, question] of ['First try?', 'Second try?', 'Third try?'].entries()) {
    await page.getByTestId('composer-input').fill(question);
    await page.keyboard.press('Enter');
    await until(`turn ${i + 1} settled`, async () => (await view.getAttribute('data-status')) === 'idle' && (await page.getByTestId('working-row').count()) === 0, 30000);
    const failedRows = view.locator('[data-testid=error-row][data-failure=provider_server_error]');
    if (i < 2) {
      await until(`turn ${i + 1} failed`, async () => (await failedRows.count()) === i + 1);
    } else {
      // Not paused: the third turn is let through and answers.
      await until('the third answer', async () => (await view.textContent()).includes('Here at the third try'));
      assert.equal(await view.locator('[data-failure=provider_circuit_open]').count(), 0);
      assert.equal(await failedRows.count(), 2);
    }
  }
  await shot('third-turn-answers-en-US-1440');
});

test('a message that did not get into the transcript comes back selected: what is typed next replaces it', async () => {
  // The session's model is one that no longer exists: the send fails before any turn.
  const gone = await addProvider('Gone', `${provider.base}/v1`, 'gone');
  await invokeNative(app, 'delete_model', { id: gone.model.id });
  for (const [lang, size] of [
    ['en-US', SMALL],
    ['zh-CN', WIDE],
  ]) {
    const s = await sessionFor('Gone', lang);
    await signedIn(lang, size, { 'kestrune.sessionModels': JSON.stringify({ [s.id]: gone.model.id }) });
    const view = await openSession(s);
    const composer = page.getByTestId('composer-input');
    await composer.fill('Does my key work?');
    await page.keyboard.press('Enter');
    await until('the message back in the composer', async () => (await composer.inputValue()) === 'Does my key work?');
    assert.equal(await view.getByTestId('user-message').count(), 0, 'not in the transcript');
    // Why, as a sentence of the page's language.
    const why = await view.getByTestId('error-sentence').textContent();
    assert.equal(why, LANGS[lang].modelGone);
    assertLanguage(lang, why, 'the reason');
    const selection = await composer.evaluate((el) => [el.selectionStart, el.selectionEnd, document.activeElement === el]);
    assert.deepEqual(selection, [0, 'Does my key work?'.length, true]);
    await shot(`returned-${lang}-${size.width}`);
    await page.keyboard.type('And now?');
    assert.equal(await composer.inputValue(), 'And now?');
    await composer.fill('');
  }
});

test('Kestrune quitting or crashing mid-answer leaves the question and the answer so far, with one line in the page language', async () => {
  const slow = await addProvider('Slow', `${provider.base}/v1`, 'slow');
  for (const [lang, size, how] of [
    ['en-US', WIDE, 'quit'],
    ['zh-CN', SMALL, 'crash'],
  ]) {
    const L = LANGS[lang];
    const s = await sessionFor('Slow', lang);
    await signedIn(lang, size, { 'kestrune.sessionModels': JSON.stringify({ [s.id]: slow.model.id }) });
    const view = await openSession(s);
    const question = `Tell me a long story (${lang})`;
    await page.getByTestId('composer-input').fill(question);
    await page.keyboard.press('Enter');
    await until('the answer streaming', async () => ((await view.getByTestId('live-answer').textContent()) ?? '').includes('goes on'), 20000);
    const port = app.port;
    appAway = true;
    if (how === 'quit') {
      assertCleanExit(await app.stop(), app);
    } else {
      // A crash: the process dies without a word.
      await app.kill('SIGKILL');
    }
    const line = view.getByTestId('notice-lost-with-app');
    await line.waitFor({ timeout: 20000 });
    assert.equal(await line.textContent(), L.lostWithApp);
    assertLanguage(lang, await line.textContent(), 'the interrupted line');
    // The question and the answer so far stay; no Failed row, no Retry, nothing else failing.
    assert.ok((await view.textContent()).includes(question), 'the question stays');
    assert.match(await view.getByTestId('live-answer').textContent(), /The answer so far goes on/);
    assert.equal(await view.getByTestId('error-row').count(), 0);
    assert.equal(await page.getByRole('button', { name: lang === 'en-US' ? 'Retry' : '重试' }).count(), 0);
    assert.equal(await view.getByTestId('warning-card').count(), 0);
    // Once the page knows Kestrune is away (it has tried to reach it again), still the same.
    await until('the connection bar', () => page.getByTestId('connection-bar').isVisible());
    assert.equal(await line.count(), 1);
    assert.equal(await view.getByTestId('error-row').count(), 0);
    assert.equal(await view.getByTestId('warning-card').count(), 0);
    await shot(`${how}-${lang}-${size.width}`);
    await resizeWindow(page, size === WIDE ? SMALL : WIDE);
    await shot(`${how}-${lang}-${size === WIDE ? SMALL.width : WIDE.width}`);
    await browser.close();
    browser = null;
    app = await startApp(root, { port });
    appAway = false;
    // Kestrune starts locked: the PIN opens it again.
    await signedIn(lang, size);
  }
});
