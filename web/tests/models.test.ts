import { CommandFailure } from '../src/bridge/failure';
import { describe, expect, it } from 'vitest';
import type { Brand, Model, Provider } from '../src/models/api';
import { BUILT_IN_GLYPHS, matchBrandId, modelCardGlyph, providerBadge, svgDataUrl, textBadge } from '../src/models/brand';
import {
  batchEntryResult,
  checkJsonSection,
  checkTokens,
  emptyForm,
  formFromModel,
  cardReading,
  capabilityLabelKey,
  capabilityRows,
  capabilitySourceText,
  confidenceText,
  errorText,
  sampleFitsProfile,
  healthKind,
  planSave,
  summariseResult,
  switchProtocol,
  testFailure,
  testState,
  visibleModels,
  type ModelForm,
} from '../src/models/logic';
import { setLanguage, translate } from '../src/i18n';
import { sampleRecord } from './support/records';

const en = (key: string, values?: Record<string, string | number>) => translate(key, values, 'en-US');

const provider = (p: Partial<Provider>): Provider =>
  sampleRecord('Provider', {
    id: 'p1',
    name: 'Acme',
    protocol: 'openai',
    base_url: 'https://acme.example/v1',
    brand_id: null,
    enabled: true,
    default_headers_json: null,
    ...p,
  });

const model = (m: Partial<Model>): Model =>
  sampleRecord('Model', {
    id: 'm1',
    provider_id: 'p1',
    model_key: 'x',
    display_name: 'X',
    endpoint_mode: 'chat_completions',
    endpoint_path: '/v1/chat/completions',
    context_window_tokens: null,
    max_output_tokens: null,
    reasoning_effort: null,
    request_overrides_json: null,
    request_headers_json: null,
    notes: null,
    enabled: true,
    ...m,
  });

const brand = (b: Partial<Brand>): Brand =>
  sampleRecord('Brand', { id: 'x', display_name: 'X', enabled: true, icon_svg: '', default_protocol: 'openai', ...b });

describe('brand matcher', () => {
  it.each([
    ['ollama-llama3', null],
    ['Llama 3', 'meta'],
    ['deepseek-chat', 'deepseek'],
    ['QwQ-32B', 'qwen'],
    ['chatglm-6b', 'zhipu'],
    ['mixtral-8x7b', 'mistral'],
    ['grok-2', 'xai'],
    ['gemini-pro', 'google'],
    ['claude-3-5-sonnet', 'anthropic'],
    ['groq llama', 'meta'],
    ['gpt-4o', 'openai'],
    ['something', null],
    // Only a whole word names a family, digits after it allowed.
    ['metaphor-7b', null],
    ['meta-llama/Llama-3.1-8B', 'meta'],
    ['llama3.1', 'meta'],
    ['qwen2.5-coder', 'qwen'],
    ['glmx-base', null],
    ['metagpt', null],
    ['Amethyst', null],
    ['openai/gpt-4o-mini', 'openai'],
  ])('%s → %s', (text, expected) => {
    expect(matchBrandId(text)).toBe(expected);
  });

  it('uses an enabled brand icon, else the provider brand, else a built-in glyph, else a text badge', () => {
    const brands = [
      brand({ id: 'anthropic', icon_svg: '<svg id="a"/>' }),
      brand({ id: 'deepseek', icon_svg: '<svg id="d"/>', enabled: false }),
      brand({ id: 'acme', icon_svg: '<svg id="acme"/>' }),
    ];
    expect(modelCardGlyph(model({ model_key: 'claude-3' }), provider({}), brands)).toEqual({ kind: 'svg', svg: '<svg id="a"/>' });
    // A disabled brand is skipped; the provider's brand is used instead.
    expect(modelCardGlyph(model({ model_key: 'deepseek-chat' }), provider({ brand_id: 'acme' }), brands)).toEqual({
      kind: 'svg',
      svg: '<svg id="acme"/>',
    });
    expect(modelCardGlyph(model({ model_key: 'deepseek-chat' }), provider({}), brands)).toEqual({
      kind: 'svg',
      svg: BUILT_IN_GLYPHS.deepseek,
    });
    // The ollama entry stops the walk: no glyph, a text badge of the model's initials.
    expect(modelCardGlyph(model({ model_key: 'ollama-llama3', display_name: 'Local' }), provider({ name: 'Box' }), [])).toEqual({
      kind: 'text',
      text: 'L',
    });
    // A model fetched from a provider's list is named by its key, and so is its provider: the
    // badge holds the initials of the name's words, not the name's first two letters again.
    const fetched = model({ model_key: 'walk-model', display_name: 'walk-model' });
    expect(modelCardGlyph(fetched, provider({ name: 'walk-model' }), [])).toEqual({ kind: 'text', text: 'WM' });
    // Without a display name, the key names it.
    expect(modelCardGlyph(model({ model_key: 'tiny-box', display_name: '  ' }), provider({ name: 'Box' }), [])).toEqual({ kind: 'text', text: 'TB' });
  });

  it.each([
    ['my deepseek', 'DS'],
    ['kimi', 'K'],
    ['gpt', 'OAI'],
    ['  zz top', 'ZT'],
    ['walk-model', 'WM'],
    ['Loop', 'L'],
    ['phi-3-mini', 'PM'],
    ['WizardCoder 15B', 'WC'],
    ['7b', '7'],
    ['通义千问', '通'],
    ['   ', 'AI'],
  ])('text badge of %j is %s', (text, expected) => {
    expect(textBadge(text)).toBe(expected);
  });

  it('the family mark comes from the fallback text, the initials from the name', () => {
    expect(textBadge('Qwen proxy-walk-model walk-model', 'walk-model')).toBe('QW');
    expect(textBadge('Box-walk-model walk-model', 'walk-model')).toBe('WM');
  });

  it('provider badge: brand icon and name, else the protocol', () => {
    expect(providerBadge(provider({ name: 'Claude proxy', protocol: 'anthropic' }), [])).toEqual({
      svg: BUILT_IN_GLYPHS.anthropic,
      label: 'Anthropic',
    });
    const b = brand({ id: 'openrouter', display_name: 'OpenRouter', icon_svg: '<svg/>' });
    expect(providerBadge(provider({ name: 'OpenRouter' }), [b])).toEqual({ svg: '<svg/>', label: 'OpenRouter' });
    // The generic brand is named in the page's language.
    const g = brand({ id: 'generic', display_name: 'Generic', icon_svg: '<svg id="g"/>' });
    expect(providerBadge(provider({ name: 'Box', brand_id: 'generic' }), [g], '通用')).toEqual({ svg: '<svg id="g"/>', label: '通用' });
  });

  it('glyphs become data URLs, never markup, naming the SVG namespace an image needs', () => {
    const url = svgDataUrl('<svg fill="currentColor"><path d="M0 0"/></svg>');
    expect(url.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true);
    expect(url).not.toContain('<');
    expect(decodeURIComponent(url.split(',')[1])).toBe('<svg xmlns="http://www.w3.org/2000/svg" fill="currentColor"><path d="M0 0"/></svg>');
    // A stored icon as the store's cleaning leaves it (its namespace dropped), and one that has it.
    expect(decodeURIComponent(svgDataUrl('<svg viewBox="0 0 24 24">\n  <path d="M1 1"/>\n</svg>').split(',')[1])).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox=/);
    expect(decodeURIComponent(svgDataUrl(BUILT_IN_GLYPHS.openai).split(',')[1])).toBe(BUILT_IN_GLYPHS.openai);
  });

  it('a model whose name only contains a family word is drawn with its provider\'s brand, not that family', () => {
    const brands = [brand({ id: 'meta', icon_svg: '<svg id="meta"/>' }), brand({ id: 'generic', icon_svg: '<svg id="generic"/>' })];
    expect(modelCardGlyph(model({ model_key: 'metaphor-7b', display_name: 'Metaphor' }), provider({ brand_id: 'generic' }), brands)).toEqual({ kind: 'svg', svg: '<svg id="generic"/>' });
    expect(modelCardGlyph(model({ model_key: 'metaphor-7b', display_name: 'Metaphor' }), provider({ name: 'Box' }), brands)).toEqual({ kind: 'text', text: 'M' });
    expect(modelCardGlyph(model({ model_key: 'llama3', display_name: 'Llama 3' }), provider({ brand_id: 'generic' }), brands)).toEqual({ kind: 'svg', svg: '<svg id="meta"/>' });
  });
});

describe('panel list', () => {
  const providers = [provider({ id: 'p1', name: 'Acme' }), provider({ id: 'p2', name: 'Anth', protocol: 'anthropic', base_url: 'https://a.example' })];
  const models = [
    model({ id: 'm1', provider_id: 'p1', display_name: 'Fast', model_key: 'fast-1' }),
    model({ id: 'm2', provider_id: 'p2', display_name: 'Deep', model_key: 'deep-1' }),
    model({ id: 'm3', provider_id: 'gone' }),
    model({ id: 'm4', provider_id: 'p1', model_key: '__auto__' }),
    model({ id: '__auto__', provider_id: 'p1' }),
  ];
  it.each([
    ['all', '', ['m1', 'm2']],
    ['openai', '', ['m1']],
    ['anthropic', '', ['m2']],
    ['all', '  FAST ', ['m1']],
    ['all', 'a.example', ['m2']],
    ['all', 'acme', ['m1']],
    ['openai', 'deep', []],
  ] as const)('filter %s search %j', (filter, search, ids) => {
    expect(visibleModels(models, providers, filter, search).map((m) => m.id)).toEqual(ids);
  });
});

describe('health and test state', () => {
  it.each([
    [{ circuit_state: 'closed' }, undefined, true, 'unknown'],
    [{ circuit_state: 'open' }, { status: 'success' }, false, 'open'],
    [{ circuit_state: 'closed' }, { status: 'failed' }, false, 'degraded'],
    [null, { status: 'success' }, false, 'healthy'],
    [{ circuit_state: 'closed', stale: true }, undefined, false, 'degraded'],
    [{ circuit_state: 'closed', consecutive_failures: 2 }, undefined, false, 'degraded'],
    [{ circuit_state: 'closed', consecutive_failures: 0 }, undefined, false, 'healthy'],
    [{ circuit_state: 'half_open' }, undefined, false, 'unknown'],
    [null, undefined, false, 'unknown'],
  ] as const)('health %j test %j failed %s → %s', (health, last, failed, expected) => {
    expect(healthKind(health, last, failed)).toBe(expected);
  });

  const run = (status: string, stale = false) => ({ status, stale, model_id: 'm1', started_at_ms: 1 });
  it.each([
    ['a live result wins over the stored one', { status: 'failed' }, run('success'), { circuit_state: 'closed' }, 'failed', 'closed'],
    ['the stored run is read when nothing ran here', undefined, run('success'), { circuit_state: 'closed' }, 'success', 'closed'],
    ['never tested', undefined, null, null, undefined, undefined],
    ['a stale run describes an old configuration', undefined, run('stale', true), { circuit_state: 'closed', consecutive_failures: 3 }, undefined, undefined],
    ['an open circuit still shows under a stale run', undefined, run('stale', true), { circuit_state: 'open' }, undefined, 'open'],
  ] as const)('card reading: %s', (_name, live, stored, health, status, circuit) => {
    const reading = cardReading(live, stored, health);
    expect(reading.result?.status).toBe(status);
    expect(reading.health?.circuit_state).toBe(circuit);
  });

  it('test state and summaries', () => {
    expect(testState(true, { status: 'success' }, 'healthy')).toBe('testing');
    expect(testState(false, { status: 'success' }, 'open')).toBe('success');
    expect(testState(false, undefined, 'open')).toBe('failed');
    expect(testState(false, undefined, 'degraded')).toBe('stale');
    expect(testState(false, undefined, 'healthy')).toBe('idle');
    expect(summariseResult({ status: 'success', tokens_per_second: 12.345, total_ms: 456 }, en)).toBe('Available · 12.3 t/s · 456 ms');
    expect(summariseResult({ status: 'success' }, en)).toBe('Available');
    expect(summariseResult({ status: 'failed', error_message: '  boom ' }, en)).toBe('Failed · boom');
    expect(summariseResult({ status: 'failed' }, en)).toBe('Failed');
  });

  // A failed test as a card, the dialog and the transcript tell it: the provider failure's sentence
  // in the page language, the provider's own words (masked by the native side) kept for the details.
  const unreachable = "network error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  const refused = 'authentication failed: 401: {"error":{"message":"Incorrect API key provided: sk-****1234.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}}';
  it.each([
    [
      'a stored run of an address that does not answer',
      {
        status: 'failed',
        error_message: 'provider request failed (network)',
        raw_response_json: unreachable,
        failure: { code: 'provider_unreachable', values: { provider: null, model: 'm' } },
      },
      'Failed · Acme could not be reached. Check its address in the provider settings and that its server is running.',
      '失败 · 无法连接 Acme。请在服务商设置中检查它的地址，并确认其服务器正在运行。',
      unreachable,
    ],
    [
      "a test's reply for a refused key",
      {
        status: 'failed',
        error_message: 'provider request failed (authentication)',
        raw_response_summary: refused,
        failure: { code: 'provider_key_refused', values: { provider: null, model: 'm', status: 401 } },
      },
      'Failed · Acme refused the API key. Enter a valid key in the provider settings.',
      '失败 · Acme 拒绝了 API 密钥。请在服务商设置中填写有效的密钥。',
      refused,
    ],
    ['a failure that is not the provider\'s keeps its own words', { status: 'failed', error_message: 'model not found' }, 'Failed · model not found', '失败 · model not found', null],
    ['a failure with no words', { status: 'failed' }, 'Failed', '失败', null],
  ] as const)('a failed test: %s', (_name, result, english, chinese, detail) => {
    for (const [code, want] of [
      ['en-US', english],
      ['zh-CN', chinese],
    ] as const) {
      setLanguage(code);
      expect(summariseResult(result, (key, values) => translate(key, values, code), 'Acme')).toBe(want);
      expect(testFailure(result, 'Acme').detail).toBe(detail);
    }
    setLanguage('en-US');
  });

  it('batch entries normalise to results', () => {
    expect(batchEntryResult({ model_id: 'a', status: 'success', result: { status: 'success', total_ms: 3 } })).toEqual({ status: 'success', total_ms: 3 });
    expect(batchEntryResult({ model_id: 'a', status: 'failed', error: 'model not found' })).toEqual({ status: 'failed', error_message: 'model not found' });
    expect(batchEntryResult({ model_id: 'a', status: 'cancelled' })).toBeNull();
  });
});

describe('dialog form', () => {
  const valid = (p: Partial<ModelForm> = {}): ModelForm => ({
    ...emptyForm(),
    baseUrl: ' https://acme.example/v1/ ',
    apiKey: ' sk-1 ',
    displayName: ' Fast ',
    modelKey: ' fast-1 ',
    ...p,
  });
  const plan = (f: ModelForm, creating = true, stored?: string) => planSave(f, { creating, storedEndpointMode: stored, label: en });

  it.each([
    [{ displayName: '  ' }, 'completeRequiredFields'],
    [{ baseUrl: '/' }, 'completeRequiredFields'],
    [{ modelKey: '__auto__' }, 'completeRequiredFields'],
    [{ displayName: '__auto__' }, 'completeRequiredFields'],
    [{ apiKey: '  ' }, 'apiKeyRequired'],
    [{ contextWindow: '0' }, 'tokenValueInvalid'],
    [{ maxOutput: 'abc' }, 'tokenValueInvalid'],
    [{ contextWindow: 'Infinity' }, 'tokenValueInvalid'],
    [{ extraParameters: { enabled: true, text: '[]' } }, 'Extra parameters JSON must be a JSON object.'],
    [{ customHeaders: { enabled: true, text: '"x"' } }, 'Custom request headers JSON must be a JSON object.'],
    [{ modelHeaders: { enabled: true, text: 'null' } }, 'Model request headers JSON must be a JSON object.'],
  ] as const)('refuses %j with %s', (p, error) => {
    expect(plan(valid(p as Partial<ModelForm>))).toEqual({ ok: false, error });
  });

  it('edit mode needs no key; a parse failure shows the parser message', () => {
    expect(plan(valid({ apiKey: '' }), false).ok).toBe(true);
    const bad = plan(valid({ extraParameters: { enabled: true, text: '{oops' } }));
    expect(bad.ok).toBe(false);
    expect(!bad.ok && bad.error).toMatch(/JSON/);
  });

  it('builds the trimmed values with compact JSON and optional fields left out', () => {
    const r = plan(
      valid({
        extraParameters: { enabled: true, text: '{ "temperature": 0.2 }' },
        customHeaders: { enabled: false, text: '{"x-a": "1"}' },
        modelHeaders: { enabled: true, text: '   ' },
        endpointPath: '  ',
      }),
    );
    expect(r).toEqual({
      ok: true,
      value: {
        baseUrl: 'https://acme.example/v1',
        apiKey: 'sk-1',
        displayName: 'Fast',
        modelKey: 'fast-1',
        defaultHeadersJson: '{}',
        model: {
          model_key: 'fast-1',
          display_name: 'Fast',
          endpoint_mode: 'chat_completions',
          endpoint_path: '/v1/chat/completions',
          request_overrides_json: '{"temperature":0.2}',
          request_headers_json: '{}',
          notes: '',
        },
      },
    });
    const withNumbers = plan(valid({ contextWindow: ' 128000 ', maxOutput: '4096', reasoningEffort: 'high' }));
    expect(withNumbers.ok && withNumbers.value.model).toMatchObject({ context_window_tokens: 128000, max_output_tokens: 4096, reasoning_effort: 'high' });
  });

  it('anthropic uses messages unless the stored mode is custom', () => {
    const f = switchProtocol(valid(), 'anthropic');
    expect(f.baseUrl).toBe('https://api.anthropic.com/v1');
    const forced = plan({ ...f, endpointMode: 'custom', endpointPath: '/x' }, false, 'messages');
    expect(forced.ok && [forced.value.model.endpoint_mode, forced.value.model.endpoint_path]).toEqual(['messages', '/v1/messages']);
    const kept = plan({ ...f, endpointMode: 'custom', endpointPath: ' /x ' }, false, 'custom');
    expect(kept.ok && [kept.value.model.endpoint_mode, kept.value.model.endpoint_path]).toEqual(['custom', '/x']);
  });

  it('protocol switch clears a brand of the other protocol only', () => {
    const f = { ...emptyForm(), brandId: 'openai' };
    expect(switchProtocol(f, 'anthropic', 'openai').brandId).toBe('');
    expect(switchProtocol(f, 'anthropic', 'anthropic').brandId).toBe('openai');
    expect(switchProtocol(f, 'anthropic').endpointMode).toBe('messages');
  });

  it('edit form starts from the stored records', () => {
    const f = formFromModel(
      model({ context_window_tokens: 8192, request_overrides_json: '{}', request_headers_json: '{"a":"b"}', reasoning_effort: 'low' }),
      provider({ brand_id: 'acme', default_headers_json: null }),
    );
    expect(f).toMatchObject({ brandId: 'acme', contextWindow: '8192', maxOutput: '', reasoningEffort: 'low', apiKey: '' });
    expect(f.extraParameters).toEqual({ enabled: false, text: '{}' });
    expect(f.modelHeaders).toEqual({ enabled: true, text: '{"a":"b"}' });
    expect(f.customHeaders).toEqual({ enabled: false, text: '{}' });
  });

  it('JSON sections and token texts on their own', () => {
    expect(checkJsonSection({ enabled: false, text: '[]' }, 'L')).toEqual({ ok: true, value: '{}' });
    expect(checkJsonSection({ enabled: true, text: '[]' }, 'L')).toEqual({ ok: false, error: 'L must be a JSON object.' });
    expect(checkTokens('')).toEqual({ ok: true, value: undefined });
    expect(checkTokens('-3')).toEqual({ ok: false, error: 'tokenValueInvalid' });
  });
});

describe('capabilities dialog', () => {
  it.each([
    ['vision.input', 'capVisionInput', 'Image input'],
    ['vision_input', 'capVisionInput', 'Image input'],
    ['text.generate', 'capTextGenerate', 'Text generation'],
    ['streaming', 'capStreaming', 'Streaming'],
    ['json_schema', 'capJsonSchema', 'Structured JSON output'],
  ])('%s is labelled by %s', (name, key, text) => {
    expect(capabilityLabelKey(name)).toBe(key);
    expect(en(key)).toBe(text);
  });

  it('every capability has a label in both languages', () => {
    const rows = capabilityRows([]);
    expect(rows).toHaveLength(16);
    for (const { capability } of rows) {
      const key = capabilityLabelKey(capability);
      expect(translate(key, undefined, 'en-US')).not.toBe(key);
      expect(translate(key, undefined, 'zh-CN')).not.toBe(key);
    }
  });

  it('records read back with underscores match the dotted rows; missing ones stay empty', () => {
    const records = [
      { capability: 'text_generate', support_level: 'supported' },
      { capability: 'vision_input', support_level: 'unsupported' },
      { capability: 'not_a_capability', support_level: 'supported' },
    ];
    const rows = capabilityRows(records);
    expect(rows.find((r) => r.capability === 'text.generate')?.record).toBe(records[0]);
    expect(rows.find((r) => r.capability === 'vision.input')?.record).toBe(records[1]);
    expect(rows.find((r) => r.capability === 'audio.input')?.record).toBeNull();
    expect(rows.map((r) => r.capability)).not.toContain('not.a.capability');
  });

  it.each([
    ['user_declared', 'Set by you'],
    ['preset', 'Preset'],
    ['probe', 'Probe'],
    ['runtime_observed', 'Observed in use'],
    ['later_source', 'later_source'],
  ])('source %s reads %s', (source, text) => {
    expect(capabilitySourceText(source, en)).toBe(text);
  });

  it.each([
    [1, '100%'],
    [0.9, '90%'],
    [0.333, '33%'],
    [null, '—'],
    [undefined, '—'],
    [Number.NaN, '—'],
  ])('confidence %s reads %s', (confidence, text) => {
    expect(confidenceText(confidence as number | null | undefined)).toBe(text);
  });

  it.each([
    ['vision', 'image/png', true],
    ['vision', 'audio/wav', false],
    ['vision', 'text/plain', false],
    ['audio', 'audio/wav', true],
    ['audio', 'image/jpeg', false],
    ['text', 'text/plain', true],
  ])('a %s probe with %s fits: %s', (profile, mime, fits) => {
    expect(sampleFitsProfile(profile, mime)).toBe(fits);
  });

  it('a failed probe reads as a sentence in the page language; other refusals keep their own text', () => {
    const native = new CommandFailure('model probe failed: vision: probe provider returned an empty response', {
      code: 'probe_failed',
      values: {},
    });
    setLanguage('en-US');
    expect(errorText(native)).toBe('The probe failed: the model did not answer the sample as expected. Its capability is unchanged.');
    setLanguage('zh-CN');
    expect(errorText(native)).toBe('探测失败：模型没有按预期回答样本，其能力保持不变。');
    expect(errorText('invalid support_level')).toBe('invalid support_level');
    setLanguage('en-US');
  });
});
