// The smaller things a new user met, in a real browser against the real binary, in English and
// Chinese at 1440×900 and 900×700: a model is drawn with a known family's glyph only when a whole
// word of its name is that family (one named "metaphor" is not Meta's), else with its provider's
// brand, and every glyph is drawn, not empty; the model dialog has one "Fetch models" with its
// failure right under it, told as a sentence (a refused key, a web page where the list was expected); on the welcome page Ctrl+Alt+B and Ctrl+` open the changes and the
// terminal as they do elsewhere; and an answer Kestrune quit under leads its Failed row with the
// sentence saying so after the next start, said once.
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
  invokeNative,
  openOnSession,
  openOnWelcome,
  openPage,
  screenshotter,
  startFakeProvider,
  until,
} from './support.mjs';

const WIDE = { width: 1440, height: 900 };
const SMALL = { width: 900, height: 700 };
const ROUNDS = [
  ['en-US', WIDE],
  ['zh-CN', SMALL],
  ['en-US', SMALL],
  ['zh-CN', WIDE],
];

const LANGS = {
  'en-US': {
    fetch: 'Fetch models',
    refused: (url) => `The service at ${url} refused the API key (HTTP 401). Check that the key is valid and may list models.`,
    webPage: (url) => `The service at ${url} answered with something that is not a model list, such as a web page. Check the address.`,
    details: 'Details',
    cut: 'Kestrune stopped before this answer was finished. What it wrote so far is kept; start Kestrune again to go on.',
    interrupted: 'Response interrupted',
    failed: 'Failed',
  },
  'zh-CN': {
    fetch: '获取模型',
    refused: (url) => `${url} 的服务拒绝了 API 密钥（HTTP 401）。请检查密钥是否有效，以及是否有权列出模型。`,
    webPage: (url) => `${url} 的服务返回的内容不是模型列表（例如一个网页）。请检查地址。`,
    details: '详情',
    cut: 'Kestrune 在这条回答完成之前停止了。已写出的内容会保留；重新启动 Kestrune 后即可继续。',
    interrupted: '响应已中断',
    failed: '失败',
  },
};

let root, proj, app, provider, browser, page, port, box, slowModel;
let appAway = false;
const bridge = bridgeRecorder({
  console: ['error'],
  labelConsole: true,
  expected: (text) => /status of 40[01]/.test(text) || (appAway && /net::ERR_|status of 503/.test(text)),
});
const { errors } = bridge;
const shot = screenshotter('new-user-details', () => page);

before(async () => {
  root = newRoot('kestrune-new-user-details-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, [
    // OpenAI's answer to a key it does not know, as its API reference gives it.
    {
      method: 'GET',
      path: '/refusing/v1/models',
      status: 401,
      body: {
        error: {
          message: 'Incorrect API key provided: sk-refused. You can find your API key at https://platform.openai.com/account/api-keys.',
          type: 'invalid_request_error',
          param: null,
          code: 'invalid_api_key',
        },
      },
    },
    // A wrong address that serves a web page.
    { method: 'GET', path: '/webpage/v1/models', body: '<!doctype html><html><head><title>Welcome</title></head><body>Hello</body></html>', content_type: 'text/html' },
    { method: 'POST', path: chatPath, events: chatAnswer(Array.from({ length: 80 }, (_, i) => `word${i + 1} `), 200) },
  ]);
  app = await startApp(root);
  port = app.port;
  await invokeNative(app, 'register_workspace', { rootPath: proj });
  // A provider of no known brand, as the brand inference leaves one named "Box".
  box = await invokeNative(app, 'create_provider', {
    input: { name: 'Box', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: 'sk-details', default_headers_json: '{}', timeout_ms: 30000, max_retries: 0, brand_id: 'generic' },
  });
  for (const [key, name] of [
    ['metaphor-7b', 'Metaphor 7B'],
    ['llama3', 'Llama 3'],
  ]) {
    await invokeNative(app, 'create_model', { input: { provider_id: box.id, model_key: key, display_name: name, endpoint_mode: 'chat_completions' } });
  }
  slowModel = await invokeNative(app, 'create_model', { input: { provider_id: box.id, model_key: 'slow', display_name: 'Slow', endpoint_mode: 'chat_completions' } });
  await invokeNative(app, 'set_default_model', { modelId: slowModel.id });
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

const card = (name) => page.getByTestId('model-card').filter({ has: page.getByTestId('model-name').getByText(name, { exact: true }) });

/** A card's glyph as drawn: its image's source and how many of its points are drawn. */
function glyphOf(name) {
  return card(name)
    .locator('header .brand-glyph')
    .evaluate(async (el) => {
      const url = /url\("(.*)"\)/.exec(getComputedStyle(el).maskImage || getComputedStyle(el).webkitMaskImage)?.[1] ?? '';
      const img = new Image();
      img.src = url;
      try {
        await img.decode();
      } catch {
        return { svg: decodeURIComponent(url.split(',')[1] ?? ''), drawn: 0 };
      }
      const canvas = document.createElement('canvas');
      canvas.width = 48;
      canvas.height = 48;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0, 48, 48);
      const data = ctx.getImageData(0, 0, 48, 48).data;
      let drawn = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) drawn++;
      return { svg: decodeURIComponent(url.split(',')[1] ?? ''), drawn };
    });
}

async function openModels(size) {
  if (size.width <= 980) await page.getByTestId('titlebar-sidebar').click();
  await page.getByTestId('nav-models').click();
  await card('Llama 3').waitFor();
}

for (const [lang, size] of ROUNDS) {
  const at = `${lang} ${size.width}×${size.height}`;

  test(`${at}: a model gets a family's glyph only by a whole word of its name, else its provider's, and every glyph is drawn`, async () => {
    await browser?.close();
    ({ browser, page } = await openOnWelcome(bridge, app, { language: lang, size, workspacePath: proj }));
    await openModels(size);
    const metaphor = await glyphOf('Metaphor 7B');
    const llama = await glyphOf('Llama 3');
    const brands = await invokeNative(app, 'list_provider_brands');
    const path = (id) => /d="([^"]+)"/.exec(brands.find((b) => b.id === id).icon_svg)[1];
    assert.ok(llama.svg.includes(path('meta')), `Llama 3 drawn with Meta's glyph: ${llama.svg}`);
    assert.ok(!metaphor.svg.includes(path('meta')), `Metaphor 7B is not Meta's: ${metaphor.svg}`);
    assert.ok(metaphor.svg.includes('<rect') || metaphor.svg.includes('<circle'), `Metaphor 7B drawn with its provider's (generic) brand: ${metaphor.svg}`);
    assert.ok(llama.drawn > 40, `Meta's glyph is drawn (${llama.drawn} points)`);
    assert.ok(metaphor.drawn > 40, `the generic glyph is drawn (${metaphor.drawn} points)`);
    // Its provider's brand named in the page's language.
    assert.equal((await card('Metaphor 7B').getByTestId('provider-badge').textContent()).trim(), lang === 'zh-CN' ? '通用' : 'Generic');
    await card('Metaphor 7B').scrollIntoViewIfNeeded();
    await shot(`glyphs-${lang}-${size.width}`);
  });

  test(`${at}: the model dialog has one "Fetch models", with its failure right under it`, async () => {
    const L = LANGS[lang];
    await card('Metaphor 7B').getByTestId('card-edit').click();
    const dialog = page.getByTestId('model-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('button', { name: L.fetch, exact: true }).count(), 1);
    await page.getByTestId('field-base-url').fill(`${provider.base}/refusing/v1`);
    await page.getByTestId('field-api-key').fill('sk-refused');
    const button = page.getByTestId('fetch-models-button');
    await button.click();
    const error = page.getByTestId('fetch-models-error');
    await error.waitFor();
    const [b, e] = [await button.boundingBox(), await error.boundingBox()];
    assert.ok(e.y >= b.y + b.height && e.y - (b.y + b.height) < 24, `the failure right under the button: ${JSON.stringify({ b, e })}`);
    assert.equal(await dialog.getByTestId('fetch-models-error').count(), 1);
    // Told as a sentence in the page's language; the service's own words only under Details.
    assert.equal((await error.textContent()).trim(), L.refused(`${provider.base}/refusing/v1/models`));
    const details = page.getByTestId('fetch-models-error-details');
    assert.equal((await details.locator('summary').textContent()).trim(), L.details);
    assert.match(await details.locator('pre').textContent(), /HTTP 401 .*invalid_api_key/);
    assert.equal((await details.locator('pre').textContent()).includes('sk-refused'), false);
    await error.scrollIntoViewIfNeeded();
    await shot(`fetch-failure-${lang}-${size.width}`);
    await page.getByTestId('field-base-url').fill(`${provider.base}/webpage/v1`);
    await button.click();
    const webPage = L.webPage(`${provider.base}/webpage/v1/models`);
    await until('the web page told', async () => ((await error.textContent().catch(() => '')) ?? '').trim() === webPage);
    await details.locator('summary').click();
    await error.scrollIntoViewIfNeeded();
    await shot(`fetch-failure-page-${lang}-${size.width}`);
    await page.getByTestId('dialog-cancel').click();
    await dialog.waitFor({ state: 'detached' });
  });

  test(`${at}: on the welcome page Ctrl+Alt+B and Ctrl+\` open the changes and the terminal`, async () => {
    await page.getByTestId('titlebar-back').click();
    await until('the welcome page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'welcome');
    await page.getByTestId('composer-input').focus();
    await page.keyboard.press('Control+Alt+b');
    await page.getByTestId('inspector').waitFor();
    await until('the changes tab', async () => (await page.getByTestId('inspector-tab-diff').getAttribute('aria-selected')) === 'true');
    await page.keyboard.press('Control+`');
    await page.getByTestId('bottom-dock').waitFor();
    await page.getByTestId('terminal-screen').waitFor();
    assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'welcome');
    await shot(`welcome-keys-${lang}-${size.width}`);
    await page.getByTestId('dock-close').click();
    await page.getByTestId('inspector-close').click();
  });
}

test('an answer Kestrune quit under leads its Failed row with the sentence saying so after the next start', async () => {
  await browser?.close();
  ({ browser, page } = await openOnWelcome(bridge, app, { language: 'en-US', size: WIDE, workspacePath: proj }));
  const question = 'Tell me a long story before you are quit';
  await page.getByTestId('composer-input').fill(question);
  await page.keyboard.press('Enter');
  const view = page.locator('[data-testid=session-view]:not([hidden])');
  await until('a dozen words', async () => (((await view.getByTestId('live-answer').textContent().catch(() => '')) ?? '').match(/word\d+/g) ?? []).length >= 12, 30000);
  const sessionId = await view.getAttribute('data-session-id');
  appAway = true;
  assertCleanExit(await app.stop(), app);
  await browser.close();
  browser = null;
  app = await startApp(root, { port });
  appAway = false;
  for (const [lang, size] of ROUNDS) {
    const L = LANGS[lang];
    await browser?.close();
    ({ browser, page } = await openPage(bridge, { size }));
    const opened = await openOnSession(page, app, { sessionId, workspacePath: proj, language: lang });
    await opened.waitFor({ timeout: 20000 });
    const answer = opened.getByTestId('assistant-message');
    await answer.waitFor();
    const row = answer.getByTestId('error-row');
    await row.waitFor();
    // The row leads with its sentence: "Failed", then why, then what to do.
    assert.equal(await row.locator('.tl-error-label').textContent(), L.failed);
    assert.equal(await row.getByTestId('error-sentence').textContent(), L.cut);
    const order = await row.evaluate((el) => [...el.querySelectorAll('[data-testid=error-sentence], [data-testid=error-retry]')].map((n) => n.dataset.testid));
    assert.deepEqual(order, ['error-sentence', 'error-retry']);
    // What was written before the quit stays, and the cut is said once.
    assert.match(await answer.getByTestId('message-text').textContent(), /^word1 word2 word3/);
    assert.equal(await opened.getByTestId('error-row').count(), 1);
    assert.equal(await opened.getByText(L.interrupted, { exact: true }).count(), 0);
    assert.equal(await opened.getByTestId('notice-interrupted').count(), 0);
    await row.scrollIntoViewIfNeeded();
    await shot(`quit-row-${lang}-${size.width}`);
  }
});
