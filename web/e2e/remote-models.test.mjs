// The remote model lists in a real browser against the real binary, with kestrune-fake-provider
// listing its models: the dialog's one fetch button lists them for unsaved settings and a pick fills
// the form; in edit mode the same list marks the configured model and adds the two ticked ones.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, screenshotter, setPin, startFakeProvider, chooseLanguage, WIDE, closeAll, openPage } from './support.mjs';

const shot = screenshotter('remote-models', () => page);

const LISTING = {
  object: 'list',
  data: [
    { id: 'remote-alpha', owned_by: 'acme', context_length: 64000, max_completion_tokens: 8192 },
    { id: 'remote-beta', owned_by: 'acme' },
    { id: 'remote-gamma', display_name: 'Gamma', owned_by: 'other' },
    { id: '__auto__' },
  ],
};
const SCRIPT = [
  { method: 'GET', path: '/v1/models', body: LISTING },
  { method: 'GET', path: '/refusing/v1/models', status: 401, body: { error: { message: 'invalid api key' } } },
  // A paged list in the form Anthropic's API reference gives, whose every page is the first: the
  // cursor it names leads back to the same models.
  {
    method: 'GET',
    path: '/round/v1/models',
    body: {
      data: [
        { type: 'model', id: 'claude-sonnet-4-20250514', display_name: 'Claude Sonnet 4', created_at: '2025-05-14T00:00:00Z' },
        { type: 'model', id: 'claude-opus-4-20250514', display_name: 'Claude Opus 4', created_at: '2025-05-14T00:00:00Z' },
      ],
      has_more: true,
      first_id: 'claude-sonnet-4-20250514',
      last_id: 'claude-opus-4-20250514',
    },
  },
];

let app, browser, page, fake, scratch;
const bridge = bridgeRecorder();
const { errors, called, bodies, until } = bridge;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'kestrune-remote-e2e-'));
  fake = await startFakeProvider(scratch, SCRIPT);
  app = await AppProcess.start();
  ({ browser, page } = await openPage(bridge, { size: WIDE, storage: { 'kestrune.locale': 'en-US' } }));
});

after(() => closeAll({ browser, app, stops: [fake], folders: [scratch], errors }));

const dialog = () => page.getByTestId('model-dialog');
const fill = async (field, value) => page.getByTestId(`field-${field}`).fill(value);
const card = (name) => page.getByTestId('model-card').filter({ has: page.getByTestId('model-name').getByText(name, { exact: true }) });
const base = () => `http://127.0.0.1:${fake.port}`;

test('the fetch button lists the service models for unsaved settings and a pick fills the form', async () => {
  await setPin(page, app.address, { account: 'rm', pin: '4321' });
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await page.getByTestId('nav-models').click();
  await dialog().waitFor();
  const button = page.getByTestId('fetch-models-button');
  await fill('base-url', ` ${base()}/refusing/v1/ `);
  assert.equal(await button.isDisabled(), true);
  await fill('api-key', 'sk-e2e-remote-9876');
  // A refusing endpoint: its answer shows under the button, and the typed settings stay.
  await button.click();
  const refusal = await until('refusal', async () => {
    const line = page.getByTestId('fetch-models-error');
    return (await line.count()) && (await line.textContent());
  });
  assert.equal(refusal, `The service at ${base()}/refusing/v1/models refused the API key (HTTP 401). Check that the key is valid and may list models.`);
  assert.equal(refusal.includes('sk-e2e-remote-9876'), false);
  assert.equal(await page.getByTestId('field-api-key').inputValue(), 'sk-e2e-remote-9876');

  await fill('base-url', `${base()}/v1/`);
  await fill('context', '');
  await button.click();
  await until('listed', async () => (await page.getByTestId('remote-model').count()) === 3);
  assert.equal(await page.getByTestId('remote-endpoint').textContent(), `${base()}/v1/models`);
  assert.deepEqual(bodies('list_remote_models_by_config').at(-1), {
    protocol: 'openai',
    baseUrl: `${base()}/v1`,
    apiKey: 'sk-e2e-remote-9876',
  });
  const [listed] = fake.requests().filter((r) => r.path === '/v1/models');
  assert.equal(listed.headers.authorization, 'Bearer sk-e2e-remote-9876');
  await shot('fetch-list');

  await page.getByTestId('remote-model').filter({ hasText: 'remote-alpha' }).click();
  assert.equal(await page.getByTestId('remote-model').count(), 0);
  assert.equal(await page.getByTestId('field-model-key').inputValue(), 'remote-alpha');
  assert.equal(await page.getByTestId('field-context').inputValue(), '64000');
  assert.equal(await page.getByTestId('field-max-output').inputValue(), '8192');
  await fill('display-name', 'Remote Alpha');
  await page.getByTestId('dialog-save').click();
  await dialog().waitFor({ state: 'detached', timeout: 20000 });
  await card('Remote Alpha').waitFor();
  const model = bodies('create_model').at(-1).input;
  assert.equal(model.model_key, 'remote-alpha');
  assert.equal(model.context_window_tokens, 64000);
  assert.equal(model.max_output_tokens, 8192);
});

test('the picker marks the configured model and adds the two selected ones', async () => {
  await card('Remote Alpha').getByTestId('card-edit').click();
  await dialog().waitFor();
  // A saved provider with an empty key field lists through its stored key.
  // One fetch button in the dialog, its failure line under it.
  assert.equal(await page.getByTestId('fetch-models-button').count(), 1);
  assert.equal(await dialog().getByRole('button', { name: 'Fetch models' }).count(), 1);
  await page.getByTestId('fetch-models-button').click();
  await until('listed by provider', async () => (await page.getByTestId('remote-model').count()) === 3);
  assert.equal(called('list_remote_models').length, 1);

  const items = page.getByTestId('picker-item');
  await until('picker items', async () => (await items.count()) === 3);
  const item = (id) => items.filter({ hasText: id });
  assert.equal(await item('remote-alpha').getAttribute('data-configured'), 'true');
  assert.equal(await item('remote-alpha').locator('input').isDisabled(), true);
  await item('remote-alpha').getByText('Configured').waitFor();
  const add = page.getByTestId('picker-add');
  assert.equal(await add.isDisabled(), true);
  await item('remote-beta').locator('input').check();
  await item('remote-gamma').locator('input').check();
  assert.equal(await add.textContent(), 'Add 2 models');
  await shot('picker');
  await add.click();
  await until('picker closed', async () => (await items.count()) === 0);
  const added = bodies('create_model').slice(-2).map((b) => b.input);
  assert.deepEqual(
    added.map((m) => [m.model_key, m.display_name, m.endpoint_mode, m.endpoint_path]),
    [
      ['remote-beta', 'remote-beta', 'chat_completions', '/v1/chat/completions'],
      ['remote-gamma', 'Gamma', 'chat_completions', '/v1/chat/completions'],
    ],
  );
  // Listed again, all three are configured now.
  await page.getByTestId('fetch-models-button').click();
  await until('all configured', async () => (await page.locator('[data-testid="picker-item"][data-configured="true"]').count()) === 3);
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
  await card('remote-beta').waitFor();
  await card('Gamma').waitFor();
  // A fetched model named by its key gets the initials of its name's words as its badge, not
  // the name's first two letters (nor its provider's).
  const badge = (name) => card(name).locator('[data-glyph=text]').textContent();
  assert.equal(await badge('remote-beta'), 'RB');
  assert.equal(await badge('Remote Alpha'), 'RA');
  assert.equal(await badge('Gamma'), 'G');
  await shot('fetched-cards');
});

test('the lists in Chinese and in a small window', async () => {
  await chooseLanguage(page, 'zh-CN');
  await page.setViewportSize({ width: 900, height: 700 });
  await card('Gamma').getByTestId('card-edit').click();
  await dialog().waitFor();
  assert.equal(await page.getByTestId('fetch-models-button').count(), 1);
  await page.getByTestId('fetch-models-button').click();
  await until('picker items', async () => (await page.getByTestId('picker-item').count()) === 3);
  await page.getByTestId('picker-item').first().getByText('已配置').waitFor();
  assert.equal(await page.getByTestId('remote-model').count(), 3);
  const text = await dialog().innerText();
  assert.equal(/Fetch models|Configured|Add \d/.test(text), false, text);
  assert.match(text, /获取模型/);
  await page.getByTestId('fetch-models-button').scrollIntoViewIfNeeded();
  await shot('zh-small');
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await card('remote-beta').locator('[data-glyph=text]').textContent(), 'RB');
  await card('remote-beta').scrollIntoViewIfNeeded();
  await shot('fetched-cards-zh-small');
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('a paged list that goes round stops with a sentence in the page language', async () => {
  const said = {
    'zh-CN': '服务在第 2 页再次列出了 "claude-sonnet-4-20250514"；列表停在此前读到的 2 个模型。',
    'en-US': 'The service listed "claude-sonnet-4-20250514" again on page 2; the list stops at the 2 models read before.',
  };
  for (const [language, size] of [['zh-CN', { width: 900, height: 700 }], ['en-US', WIDE]]) {
    await page.setViewportSize(WIDE);
    await chooseLanguage(page, language);
    await page.keyboard.press('Escape');
    await page.setViewportSize(size);
    await page.getByTestId('models-add').click();
    await dialog().waitFor();
    await page.getByTestId('protocol-anthropic').click();
    await fill('base-url', `${base()}/round`);
    await fill('api-key', 'sk-ant-e2e-round');
    const asked = fake.requests().filter((r) => r.path === '/round/v1/models').length;
    await page.getByTestId('fetch-models-button').click();
    await until('listed', async () => (await page.getByTestId('remote-model').count()) === 2);
    assert.equal(await page.getByTestId('remote-models-cut').innerText(), said[language]);
    // The first page and the one that repeats it: no more is asked.
    assert.equal(fake.requests().filter((r) => r.path === '/round/v1/models').length, asked + 2);
    await page.getByTestId('remote-models-cut').scrollIntoViewIfNeeded();
    await shot(`round-${language}-${size.width}`);
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  }
});
