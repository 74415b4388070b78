// The capabilities dialog of a cloud model card in a real browser against the real binary, with
// kestrune-fake-provider answering the probes: a support level chosen and read back, a vision
// probe with an image picked in the in-page file picker, a file of the wrong kind, and a probe
// the model fails, in both languages and both window sizes.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, chooseLanguage, invokeNative, screenshotter, setPin, startFakeProvider, WIDE, closeAll, openPage } from './support.mjs';

const shot = screenshotter('model-capabilities', () => page);

const answer = (model, content) => ({
  method: 'POST',
  path: '/v1/chat/completions',
  model,
  body: {
    id: 'chatcmpl-c',
    object: 'chat.completion',
    created: 1,
    model,
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 9, completion_tokens: 4, total_tokens: 13 },
  },
});
// "eye-1" describes whatever it is shown; "blind-1" answers with nothing, which fails the probe.
const SCRIPT = [answer('eye-1', 'A single white pixel.'), answer('blind-1', '')];

// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let app, browser, page, fake, scratch, samples, eye, blind;
const bridge = bridgeRecorder();
const { errors, until } = bridge;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'kestrune-caps-e2e-'));
  samples = join(scratch, 'samples');
  fake = await startFakeProvider(scratch, SCRIPT);
  app = await AppProcess.start();
  ({ browser, page } = await openPage(bridge, { size: WIDE, storage: { 'kestrune.locale': 'en-US' } }));
  const { mkdirSync } = await import('node:fs');
  mkdirSync(samples);
  writeFileSync(join(samples, 'dot.png'), PNG);
  writeFileSync(join(samples, 'notes.txt'), 'not a picture\n');
  const provider = await native('create_provider', {
    input: { name: 'Fake', protocol: 'openai', base_url: `http://127.0.0.1:${fake.port}/v1`, api_key: 'sk-e2e-caps', default_headers_json: '{}', timeout_ms: 15000, max_retries: 0 },
  });
  eye = await native('create_model', { input: { provider_id: provider.id, model_key: 'eye-1', display_name: 'Eye', endpoint_mode: 'chat_completions' } });
  blind = await native('create_model', { input: { provider_id: provider.id, model_key: 'blind-1', display_name: 'Blind', endpoint_mode: 'chat_completions' } });
});

after(() => closeAll({ browser, app, stops: [fake], folders: [scratch], errors }));

function native(name, args = {}) {
  return invokeNative(app, name, args);
}
const card = (name) => page.getByTestId('model-card').filter({ has: page.getByTestId('model-name').getByText(name, { exact: true }) });
const dialog = () => page.getByTestId('caps-dialog');
const row = (capability) => dialog().locator(`[data-testid=caps-row][data-capability="${capability}"]`);
const record = async (model, capability) =>
  (await native('list_model_capabilities', { modelId: model.id })).find((r) => r.capability === capability) ?? null;

async function pickSample(name) {
  const picker = page.getByTestId('file-picker');
  await picker.waitFor();
  await page.getByTestId('picker-path').fill(samples);
  await page.getByTestId('picker-path').press('Enter');
  await page.locator(`[data-testid=picker-row][data-path="${join(samples, name)}"]`).click();
  await page.getByTestId('picker-confirm').click();
  await picker.waitFor({ state: 'detached' });
}

async function openCapabilities(name) {
  await card(name).getByTestId('card-capabilities').click();
  await dialog().waitFor();
  await until('records shown', async () => (await dialog().getByTestId('caps-row').count()) === 16);
}

async function noRawIdentifiers() {
  const text = await dialog().innerText();
  for (const raw of ['vision_input', 'vision.input', 'text_generate', 'text.generate', 'user_declared', 'runtime_observed', 'preset']) {
    assert.equal(text.includes(raw), false, `raw "${raw}" shown in: ${text}`);
  }
}

test('the dialog lists every capability with the preset records, in English', async () => {
  await setPin(page, app.address, { account: 'cap', pin: '4321' });
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await page.getByTestId('nav-models').click();
  await card('Eye').waitFor();
  assert.equal(await card('Eye').getByTestId('card-capabilities').textContent(), 'Capabilities');
  await openCapabilities('Eye');
  assert.equal(await dialog().locator('h2').textContent(), 'Capabilities of “Eye”');
  // The presets every new model gets, then a capability with no record.
  const cases = [
    ['text.generate', 'Text generation', 'supported', 'Preset', '100%'],
    ['streaming', 'Streaming', 'supported', 'Preset', '100%'],
    ['vision.input', 'Image input', 'unknown', 'Not recorded', '—'],
    ['audio.input', 'Audio input', 'unknown', 'Not recorded', '—'],
  ];
  for (const [capability, label, level, source, confidence] of cases) {
    assert.equal(await row(capability).locator('td').first().textContent(), label);
    assert.equal(await row(capability).getByTestId('caps-level').inputValue(), level);
    assert.equal(await row(capability).getByTestId('caps-source').textContent(), source);
    assert.equal(await row(capability).getByTestId('caps-confidence').textContent(), confidence);
  }
  assert.equal(await dialog().getByTestId('caps-probe-vision').textContent(), 'Probe with an image');
  assert.equal(await dialog().getByTestId('caps-probe-audio').textContent(), 'Probe with audio');
  await noRawIdentifiers();
  await shot('en-1440');
});

test('a chosen support level is stored as the user\'s own verdict and read back', async () => {
  const cases = [
    ['vision.input', 'vision_input', 'supported'],
    ['audio.input', 'audio_input', 'unsupported'],
  ];
  for (const [capability, stored, level] of cases) {
    await row(capability).getByTestId('caps-level').selectOption(level);
    await until(`${capability} stored`, async () => (await record(eye, stored))?.support_level === level);
    const r = await record(eye, stored);
    assert.equal(r.source, 'user_declared');
    await until(`${capability} shown`, async () => (await row(capability).getByTestId('caps-source').textContent()) === 'Set by you');
    assert.equal(await row(capability).getByTestId('caps-level').inputValue(), level);
  }
  // Closed and opened again, the dialog reads the store.
  await dialog().getByTestId('caps-done').click();
  await dialog().waitFor({ state: 'detached' });
  await openCapabilities('Eye');
  assert.equal(await row('vision.input').getByTestId('caps-level').inputValue(), 'supported');
  assert.equal(await row('audio.input').getByTestId('caps-level').inputValue(), 'unsupported');
});

test('a vision probe with an image from the picker passes and marks image input by probe', async () => {
  await dialog().getByTestId('caps-probe-vision').click();
  await pickSample('dot.png');
  const verdict = dialog().getByTestId('caps-verdict');
  await verdict.waitFor({ timeout: 20000 });
  assert.equal(await verdict.getAttribute('data-kind'), 'passed');
  assert.equal(await verdict.textContent(), 'The probe passed: Image input is now marked supported.');
  const r = await record(eye, 'vision_input');
  assert.equal(r.support_level, 'supported');
  assert.equal(r.source, 'probe');
  assert.equal(await row('vision.input').getByTestId('caps-source').textContent(), 'Probe');
  assert.match(await row('vision.input').getByTestId('caps-confidence').textContent(), /^\d+%$/);
  // The probe sent the picked image itself.
  const sent = readFileSync(fake.log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const probe = sent.filter((s) => s.body?.model === 'eye-1').at(-1);
  assert.ok(JSON.stringify(probe.body).includes(PNG.toString('base64')));
  await noRawIdentifiers();
  await shot('en-probe-passed');
});

test('a file of the wrong kind is refused before any probe, with a sentence', async () => {
  const before = readFileSync(fake.log, 'utf8').trim().split('\n').length;
  await dialog().getByTestId('caps-probe-vision').click();
  await pickSample('notes.txt');
  const verdict = dialog().getByTestId('caps-verdict');
  await until('refusal shown', async () => (await verdict.getAttribute('data-kind')) === 'failed');
  assert.equal(await verdict.textContent(), 'That file is not an image. Choose an image file for this probe.');
  assert.equal(readFileSync(fake.log, 'utf8').trim().split('\n').length, before);
  // Cancelling the picker leaves everything as it was.
  await dialog().getByTestId('caps-probe-vision').click();
  await page.getByTestId('file-picker').waitFor();
  await page.getByTestId('picker-cancel').click();
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  assert.equal(await dialog().getByTestId('caps-probe-vision').isEnabled(), true);
  await dialog().getByTestId('caps-close').click();
  await dialog().waitFor({ state: 'detached' });
});

test('a probe the model fails reads as a sentence and changes nothing, in Chinese at 900×700', async () => {
  await chooseLanguage(page, 'zh-CN');
  await page.setViewportSize({ width: 900, height: 700 });
  await until('Chinese card', async () => (await card('Blind').getByTestId('card-capabilities').textContent()) === '能力');
  await openCapabilities('Blind');
  assert.equal(await dialog().locator('h2').textContent(), '“Blind”的能力');
  assert.equal(await row('vision.input').locator('td').first().textContent(), '图像输入');
  assert.equal(await row('text.generate').getByTestId('caps-source').textContent(), '预设');
  await dialog().getByTestId('caps-probe-vision').click();
  await pickSample('dot.png');
  const verdict = dialog().getByTestId('caps-verdict');
  await verdict.waitFor({ timeout: 20000 });
  assert.equal(await verdict.getAttribute('data-kind'), 'failed');
  assert.equal(await verdict.textContent(), '探测失败：模型没有按预期回答样本，其能力保持不变。');
  assert.equal(await record(blind, 'vision_input'), null);
  assert.equal(await row('vision.input').getByTestId('caps-source').textContent(), '未记录');
  const text = await dialog().innerText();
  assert.equal(/[A-Za-z]{3,}/.test(text.replace(/Blind|JSON/g, '')), false, `English in: ${text}`);
  await shot('zh-900-probe-failed');
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1440, height: 900 });
  await openCapabilities('Eye');
  assert.equal(await row('vision.input').getByTestId('caps-source').textContent(), '探测');
  await shot('zh-1440');
  await dialog().getByTestId('caps-done').click();
});
