// The models screens in a real browser against the real binary, with kestrune-fake-provider as
// the providers' endpoint: bad input, create with save-and-test, the rollback of a failed model,
// edit with the revealed key, single and batch tests, set default, copy and delete.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, invokeNative, screenshotter, setPin, startFakeProvider, chooseTheme, chooseLanguage, WIDE, closeAll, openPage } from './support.mjs';

const shot = screenshotter('models', () => page);

// Connection tests ask for a whole (non-streamed) completion.
const answer = (model) => ({
  method: 'POST',
  path: '/v1/chat/completions',
  model,
  body: {
    id: 'chatcmpl-m',
    object: 'chat.completion',
    created: 1,
    model,
    choices: [{ index: 0, message: { role: 'assistant', content: 'OK' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 9, completion_tokens: 1, total_tokens: 10 },
  },
});
// "fast-1" (and its copies) answer; "broken-1" is refused.
const SCRIPT = [
  answer('fast-1'),
  answer('fast-1-copy'),
  { ...answer('slow-1'), delay_ms: 20000 },
  { method: 'POST', path: '/v1/chat/completions', model: 'broken-1', status: 401, body: { error: { message: 'invalid api key', type: 'invalid_request_error' } } },
];

let app, browser, page, fake, scratch;
const bridge = bridgeRecorder();
const { errors, called, bodies, until } = bridge;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'kestrune-models-e2e-'));
  fake = await startFakeProvider(scratch, SCRIPT);
  app = await AppProcess.start();
  ({ browser, page } = await openPage(bridge, { size: WIDE, storage: { 'kestrune.locale': 'en-US' } }));
});

after(() => closeAll({ browser, app, stops: [fake], folders: [scratch], errors }));

const native = (name, args = {}) => invokeNative(app, name, args);
const card = (name) => page.getByTestId('model-card').filter({ has: page.getByTestId('model-name').getByText(name, { exact: true }) });
const dialog = () => page.getByTestId('model-dialog');
const dialogError = () => page.getByTestId('dialog-error');
const fill = async (field, value) => page.getByTestId(`field-${field}`).fill(value);

test('a new user reaches the models page; the dialog opens by itself with no provider', async () => {
  await setPin(page, app.address, { account: 'mo', pin: '4321' });
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await page.getByTestId('nav-models').click();
  await page.getByTestId('models-page').waitFor();
  await dialog().waitFor();
  assert.equal(await dialog().getAttribute('data-mode'), 'create');
  await page.getByTestId('setup-bar').waitFor();
  assert.equal(await page.getByTestId('models-add').textContent(), 'Add provider');
  assert.equal(await page.getByTestId('field-api-key').getAttribute('type'), 'password');
  assert.equal(await page.getByTestId('field-base-url').inputValue(), 'https://api.openai.com/v1');
  // Listing the service's models needs a key first.
  assert.equal(await page.getByTestId('fetch-models-button').isDisabled(), true);
  // The Anthropic protocol hides the endpoint fields and takes its own base URL.
  await page.getByTestId('protocol-anthropic').click();
  assert.equal(await page.getByTestId('field-base-url').inputValue(), 'https://api.anthropic.com/v1');
  assert.equal(await page.getByTestId('field-endpoint-mode').count(), 0);
  await page.getByTestId('protocol-openai').click();
  assert.equal(await page.getByTestId('field-endpoint-path').inputValue(), '/v1/chat/completions');
  await shot('dialog-create-light');
});

test('bad input is refused in the dialog and nothing is created', async () => {
  const cases = [
    [async () => fill('display-name', ''), 'Fill in Interface URL, Display name and Model ID.'],
    [async () => { await fill('display-name', 'Fast'); await fill('model-key', '__auto__'); }, 'Fill in Interface URL, Display name and Model ID.'],
    [async () => fill('model-key', 'fast-1'), 'Enter an API key before saving a new provider.'],
    [async () => { await fill('api-key', 'sk-e2e-fast'); await fill('context', '0'); }, 'Token values must be positive numbers.'],
    [async () => fill('context', 'lots'), 'Token values must be positive numbers.'],
    [async () => { await fill('context', ''); await page.getByTestId('section-extraParameters').check(); await page.getByTestId('json-extraParameters').fill('[]'); }, 'Extra parameters JSON must be a JSON object.'],
    [async () => page.getByTestId('json-extraParameters').fill('{nope'), /JSON/],
  ];
  await fill('base-url', `http://127.0.0.1:${fake.port}/v1/`);
  for (const [step, message] of cases) {
    await step();
    await page.getByTestId('dialog-save').click();
    const text = await until(`error ${message}`, async () => (await dialogError().count()) && (await dialogError().textContent()));
    if (message instanceof RegExp) assert.match(text, message);
    else assert.equal(text, message);
  }
  await shot('dialog-errors-light');
  assert.equal(called('create_provider').length, 0);
  await page.getByTestId('json-extraParameters').fill('{ "temperature": 0.2 }');
});

test('save and test creates the provider and model, the dialog closes, the key is never stored in the page', async () => {
  await fill('context', '32000');
  await fill('notes', 'the quick one');
  await page.getByTestId('dialog-save-test').click();
  await until('dialog closed', async () => {
    if ((await dialogError().count()) > 0) assert.fail(`save failed: ${await dialogError().textContent()}`);
    return (await dialog().count()) === 0;
  }, 20000);
  const [provider] = bodies('create_provider');
  assert.deepEqual(provider.input, {
    name: 'Fast',
    protocol: 'openai',
    base_url: `http://127.0.0.1:${fake.port}/v1`,
    api_key: 'sk-e2e-fast',
    default_headers_json: '{}',
    timeout_ms: 30000,
    max_retries: 2,
  });
  const [model] = bodies('create_model');
  assert.deepEqual(model.input, {
    provider_id: model.input.provider_id,
    model_key: 'fast-1',
    display_name: 'Fast',
    endpoint_mode: 'chat_completions',
    endpoint_path: '/v1/chat/completions',
    request_overrides_json: '{"temperature":0.2}',
    request_headers_json: '{}',
    context_window_tokens: 32000,
    notes: 'the quick one',
  });
  assert.equal(bodies('test_provider').at(-1).input.prompt, 'Reply with OK.');
  await card('Fast').waitFor();
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes('sk-e2e-fast'), 'the key must not be kept in web storage');
  const models = await native('list_models', {});
  assert.equal(models.length, 1);
  assert.equal(models[0].context_window_tokens, 32000);
  // The fake provider saw the test request with the key.
  const seen = readFileSync(fake.log, 'utf8');
  assert.match(seen, /fast-1/);
  // The test's success is said, and the card shows its result and health read from the store,
  // also after the page was left and opened again.
  await page.getByTestId('toast').filter({ hasText: 'Saved. The connection test passed.' }).waitFor();
  const reads = async () => ({
    state: await card('Fast').getByTestId('test-line').getAttribute('data-state'),
    health: await card('Fast').getByTestId('health').getAttribute('data-kind'),
  });
  await until('the stored result on the card', async () => (await reads()).state === 'success');
  await until('healthy from the store', async () => (await reads()).health === 'healthy');
  await shot('saved-and-tested');
  await page.getByTestId('nav-welcome').click();
  await page.getByTestId('welcome-page').waitFor();
  await page.getByTestId('nav-models').click();
  await card('Fast').waitFor();
  assert.deepEqual(await reads(), { state: 'success', health: 'healthy' });
  assert.match(await card('Fast').getByTestId('test-line').textContent(), /^Test · Available/);
});

test('a card test shows the result and the health turns ready', async () => {
  await card('Fast').getByTestId('card-test').click();
  const line = card('Fast').getByTestId('test-line');
  await until('card success', async () => (await line.getAttribute('data-state')) === 'success');
  assert.match(await line.textContent(), /^Test · Available( · \d+\.\d t\/s)?( · \d+ ms)?$/);
  await until('healthy', async () => (await card('Fast').getByTestId('health').getAttribute('data-kind')) === 'healthy');
  assert.equal(await card('Fast').getByTestId('health').textContent(), 'Ready');
  // The brand glyph is a mask image (a data URL), never inline markup.
  const glyph = await card('Fast').locator('[data-glyph]').first().evaluate((el) => ({
    kind: el.dataset.glyph,
    mask: getComputedStyle(el).maskImage || getComputedStyle(el).webkitMaskImage,
    children: el.children.length,
  }));
  assert.equal(glyph.children, 0);
  if (glyph.kind === 'svg') assert.match(glyph.mask, /^url\("data:image\/svg\+xml/);
  assert.equal(await page.locator('.model-card header svg').count(), 0);
  // The provider badge draws the protocol glyph the same way.
  const badge = await card('Fast').getByTestId('provider-badge').locator('[data-glyph=svg]').evaluate((el) => ({
    mask: getComputedStyle(el).maskImage || getComputedStyle(el).webkitMaskImage,
    colour: getComputedStyle(el).backgroundColor,
    text: getComputedStyle(el).color,
  }));
  assert.match(badge.mask, /^url\("data:image\/svg\+xml/);
  assert.equal(badge.colour, badge.text);
});

test('save-and-test against a refusing endpoint keeps the dialog open; saving again updates, creating nothing', async () => {
  await page.getByTestId('models-add').click();
  await dialog().waitFor();
  await fill('base-url', `http://127.0.0.1:${fake.port}/v1`);
  await fill('api-key', 'sk-e2e-broken');
  await fill('display-name', 'Broken');
  await fill('model-key', 'broken-1');
  // In a short window the error line is brought into view inside the scrolling dialog.
  await page.setViewportSize({ width: 900, height: 700 });
  await page.getByTestId('dialog-save-test').click();
  const text = await until('saved but failed', async () => (await dialogError().count()) && (await dialogError().textContent()));
  assert.match(text, /^Configuration saved, but the connection test failed: .+/);
  assert.equal(await dialog().getAttribute('data-mode'), 'edit');
  await until('error line in view', () =>
    dialogError().evaluate((el) => {
      const r = el.getBoundingClientRect();
      let box = el.parentElement;
      while (box && getComputedStyle(box).overflowY !== 'auto' && getComputedStyle(box).overflowY !== 'scroll') box = box.parentElement;
      const b = (box ?? document.documentElement).getBoundingClientRect();
      return r.top >= Math.max(0, b.top) && r.bottom <= Math.min(window.innerHeight, b.bottom);
    }),
  );
  await shot('dialog-test-failed-light-900');
  await page.setViewportSize({ width: 1440, height: 900 });
  await shot('dialog-test-failed-light');
  const creates = called('create_provider').length;
  await fill('notes', 'refused on purpose');
  await page.getByTestId('dialog-save').click();
  await dialog().waitFor({ state: 'detached' });
  assert.equal(called('create_provider').length, creates);
  assert.equal(bodies('update_model').at(-1).input.notes, 'refused on purpose');
  assert.equal((await native('list_providers')).length, 2);
  await card('Broken').waitFor();
  // The re-saved configuration is not the one that failed: the old failure no longer shows.
  await until('old failure cleared', async () => (await card('Broken').getByTestId('test-line').getAttribute('data-state')) === 'idle');
  assert.equal(await card('Broken').getByTestId('health').getAttribute('data-kind'), 'unknown');
  assert.equal(await card('Broken').getByTestId('test-line').textContent(), 'Test · Not tested');
});

test('a model that cannot be created leaves no provider behind', async () => {
  const before = (await native('list_providers')).length;
  await page.getByTestId('models-add').click();
  await dialog().waitFor();
  await fill('base-url', `http://127.0.0.1:${fake.port}/v1`);
  await fill('api-key', 'sk-e2e-half');
  await fill('display-name', 'Half');
  await fill('model-key', 'half-1');
  // Not a whole number: the native side refuses the model after the provider was made.
  await fill('context', '1.5');
  await page.getByTestId('dialog-save').click();
  await until('model error', async () => (await dialogError().count()) && (await dialogError().textContent()));
  assert.equal(called('create_model').length >= 2, true);
  await until('rollback', async () => called('delete_provider').length === 1);
  assert.equal((await native('list_providers')).length, before);
  assert.equal(await dialog().getAttribute('data-mode'), 'create');
  await page.getByTestId('dialog-cancel').click();
  await dialog().waitFor({ state: 'detached' });
});

test('editing reveals the key on demand and sends no key when it is unchanged', async () => {
  await card('Fast').getByTestId('card-edit').click();
  await dialog().waitFor();
  assert.equal(await dialog().getAttribute('data-mode'), 'edit');
  assert.equal(await page.getByTestId('field-api-key').getAttribute('placeholder'), 'Leave blank to keep the current key');
  assert.equal(await page.getByTestId('protocol-anthropic').isDisabled(), true);
  await page.getByTestId('toggle-key').click();
  await until('revealed', async () => (await page.getByTestId('field-api-key').inputValue()) === 'sk-e2e-fast');
  assert.equal(await page.getByTestId('field-api-key').getAttribute('type'), 'text');
  assert.equal(called('reveal_provider_api_key').length, 1);
  await page.getByTestId('toggle-key').click();
  assert.equal(await page.getByTestId('field-api-key').getAttribute('type'), 'password');
  assert.equal(called('reveal_provider_api_key').length, 1);
  await fill('display-name', 'Fast One');
  await page.getByTestId('dialog-save').click();
  await dialog().waitFor({ state: 'detached' });
  const update = bodies('update_provider').at(-1).input;
  assert.equal('api_key' in update, false);
  assert.equal('brand_id' in update, false);
  assert.equal(bodies('update_model').at(-1).input.display_name, 'Fast One');
  await card('Fast One').waitFor();
  // The dialog is gone, and with it the revealed key.
  assert.equal(await page.locator('input[value="sk-e2e-fast"]').count(), 0);
});

test('test all runs a batch, polls it to the end and merges the results', async () => {
  await page.getByTestId('test-all').click();
  // The button reads "Test all" until the batch's start is answered too: the end is the first
  // poll's answer having come and the button reading "Test all" again.
  await until('batch polled', async () => called('get_model_test_batch').length >= 1, 30000);
  await until('batch done', async () => (await page.getByTestId('test-all').textContent()) === 'Test all', 30000);
  const started = bodies('test_models_batch').at(-1).input;
  assert.equal(started.model_ids.length, 2);
  assert.equal(started.prompt, 'Reply with OK.');
  assert.ok(called('get_model_test_batch').length >= 1);
  await until('fast ok', async () => (await card('Fast One').getByTestId('test-line').getAttribute('data-state')) === 'success');
  await until('broken failed', async () => (await card('Broken').getByTestId('test-line').getAttribute('data-state')) === 'failed');
  assert.match(await card('Broken').getByTestId('test-line').textContent(), /^Test · Failed/);
  await shot('panel-light');
});

test('pressing test all again during a run cancels the batch', async () => {
  const p = await native('create_provider', {
    input: { name: 'Slow', protocol: 'openai', base_url: `http://127.0.0.1:${fake.port}/v1`, api_key: 'sk-e2e-slow', default_headers_json: '{}', timeout_ms: 30000, max_retries: 0 },
  });
  const m = await native('create_model', { input: { provider_id: p.id, model_key: 'slow-1', display_name: 'Slow', endpoint_mode: 'chat_completions' } });
  // Leaving the page and coming back reloads the lists.
  await page.getByTestId('nav-skills').click();
  await page.getByTestId('nav-models').click();
  await card('Slow').waitFor();
  await page.getByTestId('test-all').click();
  await until('running', async () => /^Testing… \d\/3$/.test(await page.getByTestId('test-all').textContent()));
  await page.getByTestId('test-all').click();
  await until('cancel sent', async () => called('cancel_model_tests').length === 1);
  const operation = bodies('cancel_model_tests')[0].operationId;
  assert.equal(operation, bodies('get_model_test_batch').at(-1).operationId);
  await until('batch over', async () => (await page.getByTestId('test-all').textContent()) === 'Test all', 30000);
  assert.notEqual(await card('Slow').getByTestId('test-line').getAttribute('data-state'), 'success');
  await native('delete_model', { id: m.id });
  await native('delete_provider', { id: p.id });
  await page.getByTestId('nav-skills').click();
  await page.getByTestId('nav-models').click();
  await until('slow gone', async () => (await page.getByTestId('model-card').count()) === 2);
});

test('set default, copy, and delete with the provider going when its last model goes', async () => {
  await card('Fast One').getByTestId('card-default').click();
  await until('default badge', async () => (await card('Fast One').getByTestId('card-default').textContent()) === 'Default');
  assert.equal(await card('Fast One').getByTestId('card-default').isDisabled(), true);
  assert.equal(await native('get_default_model'), (await native('list_models')).find((m) => m.model_key === 'fast-1').id);

  await card('Fast One').getByTestId('card-copy').click();
  await until('copy', async () => (await page.getByTestId('model-card').count()) === 3);
  assert.equal(bodies('clone_model').at(-1).displayName, undefined);

  // Search narrows the cards.
  await page.getByTestId('models-search').fill('broken');
  await until('search', async () => (await page.getByTestId('model-card').count()) === 1);
  await page.getByTestId('models-search').fill('');
  await page.getByTestId('filter-anthropic').click();
  await page.getByTestId('models-empty').waitFor();
  await page.getByTestId('filter-all').click();

  const copy = (await native('list_models')).find((m) => m.model_key !== 'fast-1' && m.model_key !== 'broken-1');
  await page.locator(`[data-testid=model-card][data-model-id="${copy.id}"]`).getByTestId('card-delete').click();
  await page.getByTestId('confirm-dialog').waitFor();
  assert.match(await page.getByTestId('confirm-dialog').textContent(), new RegExp(`Delete model “${copy.display_name}”\\?`));
  await page.getByTestId('confirm-ok').click();
  await until('copy deleted', async () => (await page.getByTestId('model-card').count()) === 2);
  assert.equal(called('delete_provider').length, 1, 'only the rollback so far');
  assert.equal((await native('list_providers')).length, 2);

  await card('Broken').getByTestId('card-delete').click();
  await page.getByTestId('confirm-ok').click();
  await until('broken deleted', async () => (await page.getByTestId('model-card').count()) === 1);
  await until('provider deleted', async () => (await native('list_providers')).length === 1);
  assert.equal(called('delete_provider').length, 2);
});

test('the panel and dialog in the dark theme and in Chinese', async () => {
  await chooseTheme(page, 'dark');
  await until('dark', () => page.evaluate(() => document.documentElement.classList.contains('dark')));
  await page.waitForTimeout(600);
  await shot('panel-dark');
  await card('Fast One').getByTestId('card-edit').click();
  await dialog().waitFor();
  await shot('dialog-edit-dark');
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
  await chooseLanguage(page, 'zh-CN');
  await page.getByTestId('test-all').filter({ hasText: '全部测试' }).waitFor();
  await shot('panel-zh-dark');
  await chooseTheme(page, 'light');
  await until('light', async () => !(await page.evaluate(() => document.documentElement.classList.contains('dark'))));
});
