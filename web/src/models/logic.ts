// Pure logic of the models screens: panel list, health and test states, and the dialog form's
// validation and request building.
import type {
  BatchEntry,
  EndpointMode,
  Model,
  ModelHealth,
  Protocol,
  Provider,
  RemoteModelCut,
  StoredTestRun,
  TestBatch,
  TestResult,
} from './api';
import { readFailure } from '../bridge';
import { errorSentence, failureSentence } from '../i18n/errors';

/**
 * What the composer reads of a model record: its id and whatever else is known (a model of no
 * known provider is listed on its own).
 */
export type ModelInfo = Pick<Model, 'id'> &
  Partial<Pick<Model, 'display_name' | 'model_key' | 'context_window_tokens' | 'enabled'>> & { provider_id?: Model['provider_id'] | null };

/** The model choice that leaves the pick to the routing. */
export const AUTO_MODEL = '__auto__';

/** The chip's model: none for Auto, else the selected one, else the first of the list. */
export function effectiveModel(models: readonly ModelInfo[], selectedId: string | null | undefined): ModelInfo | null {
  if (selectedId === AUTO_MODEL) return null;
  return models.find((m) => m.id === selectedId) ?? models[0] ?? null;
}

export const RESERVED_ID = '__auto__';

export const PROTOCOLS: Record<Protocol, { labelKey: string; defaultMode: EndpointMode; modes: EndpointMode[]; baseUrl: string }> = {
  openai: {
    labelKey: 'openAiCompatible',
    defaultMode: 'chat_completions',
    modes: ['responses', 'chat_completions', 'custom'],
    baseUrl: 'https://api.openai.com/v1',
  },
  anthropic: {
    labelKey: 'anthropicCompatible',
    defaultMode: 'messages',
    modes: ['messages', 'custom'],
    baseUrl: 'https://api.anthropic.com/v1',
  },
};

export const DEFAULT_PATHS: Record<EndpointMode, string> = {
  responses: '/v1/responses',
  chat_completions: '/v1/chat/completions',
  messages: '/v1/messages',
  custom: '',
};

export const REASONING_EFFORTS = ['', 'low', 'medium', 'high', 'xhigh', 'max'] as const;

/** Dictionary keys of the named effort levels. */
export const EFFORT_LEVEL_KEYS: Record<Exclude<(typeof REASONING_EFFORTS)[number], ''>, string> = {
  low: 'lowEffort',
  medium: 'mediumEffort',
  high: 'highEffort',
  xhigh: 'xhighEffort',
  max: 'maxEffort',
};

/** The name of a stored value by its text key; a value this interface does not know keeps its own text. */
function knownName(keys: Readonly<Record<string, string>>, value: string, t: (key: string) => string): string {
  const key = keys[value];
  return key ? t(key) : value;
}

const ENDPOINT_MODE_KEYS = { chat_completions: 'endpointChatCompletions', responses: 'endpointResponses', messages: 'endpointMessages', custom: 'endpointCustom' };

/** The endpoint mode's name. */
export function endpointModeText(mode: string, t: (key: string) => string): string {
  return knownName(ENDPOINT_MODE_KEYS, mode, t);
}

export function asProtocol(value: string): Protocol {
  return value === 'anthropic' ? 'anthropic' : 'openai';
}

export function defaultPath(mode: string): string {
  return DEFAULT_PATHS[mode as EndpointMode] ?? '';
}

// ---------------------------------------------------------------- panel list

export type ProtocolFilter = 'all' | 'openai' | 'anthropic';

export function isReservedModel(m: Pick<Model, 'id' | 'model_key'>): boolean {
  return m.id === RESERVED_ID || m.model_key === RESERVED_ID;
}

/** Models of known providers, without the reserved ones (before filter and search). */
export function panelModels(models: readonly Model[], providers: readonly Provider[]): Model[] {
  const known = new Set(providers.map((p) => p.id));
  return models.filter((m) => !isReservedModel(m) && known.has(m.provider_id));
}

export function visibleModels(
  models: readonly Model[],
  providers: readonly Provider[],
  filter: ProtocolFilter,
  search: string,
): Model[] {
  const byId = new Map(providers.map((p) => [p.id, p]));
  const needle = search.trim().toLowerCase();
  return panelModels(models, providers).filter((m) => {
    const p = byId.get(m.provider_id)!;
    if (filter !== 'all' && p.protocol !== filter) return false;
    if (!needle) return true;
    const text = `${m.display_name} ${m.model_key} ${p.name} ${p.base_url}`.toLowerCase();
    return text.includes(needle);
  });
}

// ---------------------------------------------------------------- health and tests

export type HealthKind = 'healthy' | 'degraded' | 'open' | 'unknown';

export const HEALTH_LABELS: Record<HealthKind, string> = {
  healthy: 'ready',
  degraded: 'needsAttention',
  open: 'failed',
  unknown: 'unknown',
};

/** A test's outcome as a card shows it: a test just run, a stored run, or a failure made here. */
export type TestReading = Pick<TestResult, 'status'> & Partial<TestResult> & Partial<Pick<StoredTestRun, 'raw_response_json'>>;
/** A model's health as a card reads it. */
export type HealthReading = Pick<ModelHealth, 'circuit_state'> & Partial<ModelHealth>;

/** health: the reply (null = no record), or undefined when the call failed. */
export function healthKind(health: HealthReading | null | undefined, lastTest: TestReading | undefined, failed: boolean): HealthKind {
  if (failed) return 'unknown';
  if (health?.circuit_state === 'open') return 'open';
  if (lastTest) return lastTest.status === 'success' ? 'healthy' : 'degraded';
  if (!health) return 'unknown';
  if (health.stale === true || (health.consecutive_failures ?? 0) > 0) return 'degraded';
  if (health.circuit_state === 'closed') return 'healthy';
  return 'unknown';
}

/**
 * What a card reads: a result from this page's own test wins; else the newest stored run. A run
 * made stale by a later change of the provider or model no longer describes it, and neither does
 * the health its failures left behind (an open circuit still stops requests, so it stays shown).
 */
export function cardReading(
  live: TestReading | undefined,
  stored: (TestReading & Pick<StoredTestRun, 'stale'>) | null | undefined,
  health: HealthReading | null | undefined,
): { result: TestReading | undefined; health: HealthReading | null | undefined } {
  if (live) return { result: live, health };
  if (stored && (stored.stale || stored.status === 'stale'))
    return { result: undefined, health: health?.circuit_state === 'open' ? health : null };
  return { result: stored ?? undefined, health };
}

export type TestState = 'testing' | 'success' | 'failed' | 'stale' | 'idle';

export function testState(testing: boolean, lastTest: TestReading | undefined, kind: HealthKind): TestState {
  if (testing) return 'testing';
  if (lastTest?.status === 'success') return 'success';
  if ((lastTest && lastTest.status !== 'success') || kind === 'open') return 'failed';
  if (kind === 'degraded') return 'stale';
  return 'idle';
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

/**
 * "Available · 12.3 t/s · 456 ms", or "Failed · why" with why as testFailure tells it
 * (`providerName` names the provider in it).
 */
export function summariseResult(result: TestReading, t: Translate, providerName?: string | null): string {
  if (result.status === 'success') {
    const parts = [t('connectionReady')];
    if (typeof result.tokens_per_second === 'number') parts.push(`${result.tokens_per_second.toFixed(1)} t/s`);
    if (typeof result.total_ms === 'number') parts.push(`${result.total_ms} ms`);
    return parts.join(' · ');
  }
  const why = testFailure(result, providerName).sentence;
  return why ? `${t('testFailed')} · ${why}` : t('testFailed');
}

/** The provider's own words on a test: a test's reply summarises them, a stored run keeps them. */
function providerWords(result: TestReading): string | null {
  if (result.raw_response_summary?.trim()) return result.raw_response_summary.trim();
  const stored = result.raw_response_json;
  if (typeof stored === 'string') return stored.trim() || null;
  return stored === undefined || stored === null ? null : JSON.stringify(stored);
}

/**
 * Why a test failed: as sentences saying what happened and what to do when the failure is one of
 * a provider call this page knows, else the test's own words (null when it has none); and the
 * provider's own words for the details when they say more (the native side masked them).
 */
export function testFailure(result: TestReading, providerName?: string | null): { sentence: string | null; detail: string | null } {
  const words = providerWords(result);
  const own = result.error_message?.trim() || null;
  const failure = readFailure(result.failure);
  const sentence = (failure && failureSentence(failure, providerName)) ?? own;
  const detail = words ?? own;
  return { sentence, detail: detail && detail !== sentence ? detail : null };
}

/** A failed result made from a thrown error: its sentence (from its code when it has one). */
export function failedResult(error: unknown): TestReading {
  return { status: 'failed', error_message: errorText(error) };
}

/** Why a model list stopped before the service's end, in the page's language; null when it did not. */
export function remoteCutSentence(cut: RemoteModelCut | null | undefined, t: (key: string, params?: Record<string, string | number>) => string): string | null {
  if (!cut) return null;
  const values = { id: cut.id ?? '', models: cut.models, pages: cut.pages, limit: cut.limit ?? 0 };
  switch (cut.reason) {
    case 'repeated': return t('remoteCutRepeated', { ...values, page: cut.pages });
    case 'stuck': return t('remoteCutStuck', values);
    case 'pages': return t('remoteCutPages', values);
    case 'models': return t('remoteCutModels', values);
    case 'bytes': return t('remoteCutBytes', values);
    case 'page_bytes': return t('remoteCutPageBytes', { ...values, page: cut.pages + 1 });
    default: return cut.text;
  }
}

export function errorText(error: unknown): string {
  return errorSentence(error) || String(error);
}

/** A batch entry's result when it normalises to a test result. */
export function batchEntryResult(entry: Pick<BatchEntry, 'model_id' | 'status' | 'error'> & { result?: TestReading }): TestReading | null {
  if (entry.result && typeof entry.result === 'object' && typeof entry.result.status === 'string') return entry.result;
  if (entry.status === 'failed') return { status: 'failed', error_message: entry.error ?? null };
  return null;
}

export function batchRunning(batch: TestBatch | null): boolean {
  return batch?.status === 'running' || batch?.status === 'cancelling';
}

// ---------------------------------------------------------------- dialog form

export interface JsonSection {
  enabled: boolean;
  text: string;
}

export interface ModelForm {
  protocol: Protocol;
  brandId: string;
  baseUrl: string;
  apiKey: string;
  displayName: string;
  modelKey: string;
  contextWindow: string;
  reasoningEffort: string;
  maxOutput: string;
  endpointMode: string;
  endpointPath: string;
  notes: string;
  extraParameters: JsonSection;
  customHeaders: JsonSection;
  modelHeaders: JsonSection;
}

export function emptyForm(protocol: Protocol = 'openai'): ModelForm {
  const p = PROTOCOLS[protocol];
  return {
    protocol,
    brandId: '',
    baseUrl: p.baseUrl,
    apiKey: '',
    displayName: '',
    modelKey: '',
    contextWindow: '',
    reasoningEffort: '',
    maxOutput: '',
    endpointMode: p.defaultMode,
    endpointPath: defaultPath(p.defaultMode),
    notes: '',
    extraParameters: { enabled: false, text: '{}' },
    customHeaders: { enabled: false, text: '{}' },
    modelHeaders: { enabled: false, text: '{}' },
  };
}

function sectionOf(stored: string | null | undefined): JsonSection {
  const present = stored != null && stored.trim() !== '' && stored.trim() !== '{}';
  return { enabled: present, text: present ? stored! : '{}' };
}

export function formFromModel(model: Model, provider: Provider): ModelForm {
  return {
    protocol: asProtocol(provider.protocol),
    brandId: provider.brand_id ?? '',
    baseUrl: provider.base_url,
    apiKey: '',
    displayName: model.display_name,
    modelKey: model.model_key,
    contextWindow: model.context_window_tokens != null ? String(model.context_window_tokens) : '',
    reasoningEffort: model.reasoning_effort ?? '',
    maxOutput: model.max_output_tokens != null ? String(model.max_output_tokens) : '',
    endpointMode: model.endpoint_mode,
    endpointPath: model.endpoint_path ?? '',
    notes: model.notes ?? '',
    extraParameters: sectionOf(model.request_overrides_json),
    customHeaders: sectionOf(provider.default_headers_json),
    modelHeaders: sectionOf(model.request_headers_json),
  };
}

/** Protocol switch (create mode): defaults of the new protocol; a brand of the other protocol is cleared. */
export function switchProtocol(form: ModelForm, protocol: Protocol, brandProtocol?: string): ModelForm {
  const p = PROTOCOLS[protocol];
  return {
    ...form,
    protocol,
    baseUrl: p.baseUrl,
    endpointMode: p.defaultMode,
    endpointPath: defaultPath(p.defaultMode),
    brandId: brandProtocol !== undefined && brandProtocol !== protocol ? '' : form.brandId,
  };
}

/** Thrown-free validation result: either the error text or the values to send. */
export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

export const JSON_SECTION_LABELS = {
  extraParameters: 'extraParameters',
  customHeaders: 'customHeaders',
  modelHeaders: 'modelHeaders',
} as const;

/** One JSON section: "{}" when off or blank; else a compact JSON object or the error text. */
export function checkJsonSection(section: JsonSection, label: string): Checked<string> {
  if (!section.enabled) return { ok: true, value: '{}' };
  const text = section.text.trim() === '' ? '{}' : section.text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    return { ok: false, error: `${label} must be a JSON object.` };
  }
  return { ok: true, value: JSON.stringify(parsed) };
}

/** A token field: blank is absent; otherwise a finite number of at least 1. */
export function checkTokens(text: string): Checked<number | undefined> {
  const trimmed = text.trim();
  if (!trimmed) return { ok: true, value: undefined };
  const n = Number(trimmed);
  if (!Number.isFinite(n) || n < 1) return { ok: false, error: 'tokenValueInvalid' };
  return { ok: true, value: n };
}

export interface SavePlan {
  baseUrl: string;
  apiKey: string;
  displayName: string;
  modelKey: string;
  defaultHeadersJson: string;
  model: Omit<import('./api').ModelFields, 'notes'> & { notes: string };
}

/**
 * Steps 1-6 of a save: trimming, required fields, the key on create, the JSON sections, the
 * token numbers and the endpoint. Errors are dictionary keys, except the JSON sections' texts.
 */
export function planSave(
  form: ModelForm,
  opts: { creating: boolean; storedEndpointMode?: string; label: (key: string) => string },
): Checked<SavePlan> {
  const displayName = form.displayName.trim();
  const modelKey = form.modelKey.trim();
  const apiKey = form.apiKey.trim();
  let baseUrl = form.baseUrl.trim();
  if (baseUrl.endsWith('/')) baseUrl = baseUrl.slice(0, -1);
  if (!displayName || !modelKey || !baseUrl || modelKey === RESERVED_ID || displayName === RESERVED_ID) {
    return { ok: false, error: 'completeRequiredFields' };
  }
  if (opts.creating && !apiKey) return { ok: false, error: 'apiKeyRequired' };

  const extra = checkJsonSection(form.extraParameters, opts.label('extraParameters'));
  if (!extra.ok) return extra;
  const headers = checkJsonSection(form.customHeaders, opts.label('customHeaders'));
  if (!headers.ok) return headers;
  const modelHeaders = checkJsonSection(form.modelHeaders, opts.label('modelHeaders'));
  if (!modelHeaders.ok) return modelHeaders;

  const context = checkTokens(form.contextWindow);
  if (!context.ok) return context;
  const maxOutput = checkTokens(form.maxOutput);
  if (!maxOutput.ok) return maxOutput;

  let endpointMode: string;
  let endpointPath: string;
  if (form.protocol === 'anthropic' && opts.storedEndpointMode !== 'custom') {
    endpointMode = 'messages';
    endpointPath = DEFAULT_PATHS.messages;
  } else {
    endpointMode = form.endpointMode;
    endpointPath = form.endpointPath.trim() || defaultPath(form.endpointMode);
  }

  const model: SavePlan['model'] = {
    model_key: modelKey,
    display_name: displayName,
    endpoint_mode: endpointMode,
    endpoint_path: endpointPath,
    request_overrides_json: extra.value,
    request_headers_json: modelHeaders.value,
    notes: form.notes.trim(),
  };
  if (context.value !== undefined) model.context_window_tokens = context.value;
  if (maxOutput.value !== undefined) model.max_output_tokens = maxOutput.value;
  if (form.reasoningEffort) model.reasoning_effort = form.reasoningEffort;
  return { ok: true, value: { baseUrl, apiKey, displayName, modelKey, defaultHeadersJson: headers.value, model } };
}

/** Every capability a model can be given a verdict on, in the native order, dotted as commands take them. */
export const CAPABILITIES = [
  'text.generate',
  'vision.input',
  'vision.describe',
  'vision.ocr',
  'vision.detect',
  'vision.layout',
  'audio.input',
  'audio.asr',
  'audio.event',
  'video.timeline',
  'tool.call',
  'json.schema',
  'reasoning.effort',
  'prompt.cache',
  'streaming',
  'embedding',
] as const;

export const SUPPORT_LEVELS = ['supported', 'unsupported', 'unknown'] as const;

/** Dictionary key of a capability's label: "vision.input" and "vision_input" both give "capVisionInput". */
export function capabilityLabelKey(capability: string): string {
  return `cap${capability
    .split(/[._]/)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join('')}`;
}

/** One row of the capabilities dialog: each known capability with its stored record, if any. */
export interface CapabilityRow<R> {
  capability: string;
  record: R | null;
}

/** The rows of the capabilities dialog: the records read back (named with underscores) matched to the dotted names. */
export function capabilityRows<R extends { capability: string }>(records: readonly R[]): CapabilityRow<R>[] {
  const byName = new Map(records.map((r) => [r.capability.replace(/_/g, '.'), r]));
  return CAPABILITIES.map((capability) => ({ capability, record: byName.get(capability) ?? null }));
}

const SOURCE_KEYS = { user_declared: 'capSourceUser', preset: 'capSourcePreset', probe: 'capSourceProbe', runtime_observed: 'capSourceObserved' };

/** The capability source's name. */
export function capabilitySourceText(source: string, t: (key: string) => string): string {
  return knownName(SOURCE_KEYS, source, t);
}

/** The confidence as a whole percentage, or a dash when none was stored. */
export function confidenceText(confidence: number | null | undefined): string {
  return typeof confidence === 'number' && Number.isFinite(confidence) ? `${Math.round(confidence * 100)}%` : '—';
}

/** Whether an ingested sample's media type fits the probe profile ("vision" wants an image, "audio" audio). */
export function sampleFitsProfile(profile: string, mimeType: string): boolean {
  if (profile === 'vision') return mimeType.startsWith('image/');
  if (profile === 'audio') return mimeType.startsWith('audio/');
  return true;
}
