// The model configuration dialog: creates a provider with its first model, or edits a model and
// its provider. The API key lives only in this component's memory and goes with it on close.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { getUiStore } from '../state/store';
import { invalidateTestReadings } from './queries';
import { Eye, EyeOff, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import {
  modelsApi,
  type Brand,
  type Model,
  type Provider,
  type RemoteModel,
  type TestResult,
} from './api';
import {
  DEFAULT_PATHS,
  PROTOCOLS,
  EFFORT_LEVEL_KEYS,
  REASONING_EFFORTS,
  endpointModeText,
  RESERVED_ID,
  defaultPath,
  emptyForm,
  errorText,
  formFromModel,
  planSave,
  summariseResult,
  switchProtocol,
  type JsonSection,
  type ModelForm,
} from './logic';

export type DialogTarget = { mode: 'create' } | { mode: 'edit'; model: Model; provider: Provider };

interface Props {
  target: DialogTarget;
  brands: Brand[];
  models: Model[];
  onSaved(): void;
  onClose(): void;
}

type SectionKey = 'extraParameters' | 'customHeaders' | 'modelHeaders';

export function ModelDialog({ target, brands, models, onSaved, onClose }: Props) {
  const { t } = useLanguage();
  const [saved, setSaved] = useState<{ model: Model; provider: Provider } | null>(
    target.mode === 'edit' ? { model: target.model, provider: target.provider } : null,
  );
  const [form, setForm] = useState<ModelForm>(() =>
    target.mode === 'edit' ? formFromModel(target.model, target.provider) : emptyForm(),
  );
  const [keyVisible, setKeyVisible] = useState(false);
  const [revealedKey, setRevealedKey] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [testResult, setTestResult] = useState<TestResult | null>(null);
  const client = useQueryClient();
  const errorLine = useRef<HTMLParagraphElement>(null);
  // The dialog body scrolls in a short window: bring a new error line into view.
  useEffect(() => {
    if (error) errorLine.current?.scrollIntoView({ block: 'nearest' });
  }, [error]);
  const editing = saved !== null;
  const storedMode = saved?.model.endpoint_mode;
  const endpointHidden = form.protocol === 'anthropic' && storedMode !== 'custom';

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const patch = (p: Partial<ModelForm>) => setForm((f) => ({ ...f, ...p }));
  const patchSection = (key: SectionKey, p: Partial<JsonSection>) => setForm((f) => ({ ...f, [key]: { ...f[key], ...p } }));

  const onEye = async () => {
    if (editing && !keyVisible && form.apiKey === '') {
      try {
        const key = await modelsApi.revealApiKey(saved!.provider.id);
        setRevealedKey(key);
        patch({ apiKey: key });
        setKeyVisible(true);
      } catch (e) {
        setError(errorText(e));
      }
      return;
    }
    setKeyVisible((v) => !v);
  };

  const save = async (andTest: boolean) => {
    setError('');
    setTestResult(null);
    const plan = planSave(form, { creating: !editing, storedEndpointMode: storedMode, label: (k) => t(k) });
    if (!plan.ok) {
      setError(t(plan.error));
      return;
    }
    const v = plan.value;
    setBusy(true);
    let pair: { model: Model; provider: Provider };
    try {
      if (saved) {
        const providerInput: Parameters<typeof modelsApi.updateProvider>[0] = {
          id: saved.provider.id,
          base_url: v.baseUrl,
          default_headers_json: v.defaultHeadersJson,
        };
        if (v.apiKey && v.apiKey !== revealedKey) providerInput.api_key = v.apiKey;
        if (form.brandId !== (saved.provider.brand_id ?? '')) providerInput.brand_id = form.brandId;
        const provider = await modelsApi.updateProvider(providerInput);
        const model = await modelsApi.updateModel({ id: saved.model.id, ...v.model });
        pair = { provider, model };
      } else {
        const providerInput: Parameters<typeof modelsApi.createProvider>[0] = {
          name: v.displayName,
          protocol: form.protocol,
          base_url: v.baseUrl,
          api_key: v.apiKey,
          default_headers_json: v.defaultHeadersJson,
          timeout_ms: 30000,
          max_retries: 2,
        };
        if (form.brandId) providerInput.brand_id = form.brandId;
        const provider = await modelsApi.createProvider(providerInput);
        const { notes, ...rest } = v.model;
        let model: Model;
        try {
          model = await modelsApi.createModel({ provider_id: provider.id, ...rest, ...(notes ? { notes } : {}) });
        } catch (modelError) {
          // No provider may stay behind without the model it was made for.
          await modelsApi.deleteProvider(provider.id).catch(() => undefined);
          throw modelError;
        }
        pair = { provider, model };
      }
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      return;
    }
    setSaved(pair);
    setForm((f) => ({ ...f, brandId: pair.provider.brand_id ?? '' }));
    onSaved();
    if (andTest) {
      let reason: string | null = null;
      try {
        const result = await modelsApi.testProvider(pair.provider.id, pair.model.id);
        setTestResult(result);
        if (result.status !== 'success') reason = result.error_message?.trim() || t('testFailed');
      } catch (e) {
        reason = errorText(e);
      }
      // The test left its run and the model's health in the store: the cards read them back.
      void invalidateTestReadings(client);
      setBusy(false);
      if (reason !== null) {
        setError(t('savedButTestFailed', { reason }));
        return;
      }
      getUiStore().getState().notify('success', 'modelTestPassed');
    }
    setBusy(false);
    onClose();
  };

  const onProtocol = (protocol: 'openai' | 'anthropic') => {
    if (editing || protocol === form.protocol) return;
    const brand = brands.find((b) => b.id === form.brandId);
    setForm((f) => switchProtocol(f, protocol, brand?.default_protocol));
  };

  const enabledBrands = brands.filter((b) => b.enabled);
  const modes = PROTOCOLS[form.protocol].modes;

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog model-dialog" role="dialog" aria-modal="true" data-testid="model-dialog" data-mode={editing ? 'edit' : 'create'}>
        <header className="model-dialog-head">
          <h2>{editing ? t('editModel') : t('modelConfiguration')}</h2>
          <button type="button" className="icon" aria-label={t('close')} data-testid="dialog-close" onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="model-dialog-body">
          <div className="segmented" role="tablist">
            {(['openai', 'anthropic'] as const).map((p) => (
              <button
                type="button"
                role="tab"
                key={p}
                aria-selected={form.protocol === p}
                className={form.protocol === p ? 'active' : ''}
                disabled={editing && form.protocol !== p}
                data-testid={`protocol-${p}`}
                onClick={() => onProtocol(p)}
              >
                {t(PROTOCOLS[p].labelKey)}
              </button>
            ))}
          </div>
          <div className="form-grid">
            <label>
              <span>{t('providerBrand')}</span>
              <select data-testid="field-brand" value={form.brandId} onChange={(e) => patch({ brandId: e.target.value })}>
                <option value="">{t('genericBrand')}</option>
                {enabledBrands.map((b) => (
                  <option key={b.id} value={b.id}>
                    {b.display_name}
                  </option>
                ))}
              </select>
            </label>
            <label>
              <span>{t('interfaceUrl')}</span>
              <input data-testid="field-base-url" value={form.baseUrl} onChange={(e) => patch({ baseUrl: e.target.value })} />
            </label>
            <label className="wide">
              <span>{t('apiKeyLabel')}</span>
              <div className="key-row">
                <input
                  data-testid="field-api-key"
                  type={keyVisible ? 'text' : 'password'}
                  autoComplete="off"
                  value={form.apiKey}
                  placeholder={editing ? t('keepExistingKey') : t('apiKeyPlaceholder')}
                  onChange={(e) => patch({ apiKey: e.target.value })}
                />
                <button
                  type="button"
                  className="icon"
                  data-testid="toggle-key"
                  aria-label={keyVisible ? t('hideKey') : t('showKey')}
                  onClick={() => void onEye()}
                >
                  {keyVisible ? <EyeOff size={16} /> : <Eye size={16} />}
                </button>
              </div>
              <small>{t('keyStorageHint')}</small>
            </label>
            <label>
              <span>{t('displayName')}</span>
              <input data-testid="field-display-name" value={form.displayName} onChange={(e) => patch({ displayName: e.target.value })} />
            </label>
            <label>
              <span>{t('modelKey')}</span>
              <input data-testid="field-model-key" value={form.modelKey} onChange={(e) => patch({ modelKey: e.target.value })} />
            </label>
            <FetchModels form={form} saved={saved} onPick={(m) => pickRemote(m, setForm)} />
            <label>
              <span>{t('contextWindow')}</span>
              <input data-testid="field-context" inputMode="numeric" value={form.contextWindow} onChange={(e) => patch({ contextWindow: e.target.value })} />
            </label>
            <label>
              <span>{t('maxOutputTokens')}</span>
              <input data-testid="field-max-output" inputMode="numeric" value={form.maxOutput} onChange={(e) => patch({ maxOutput: e.target.value })} />
            </label>
            <label>
              <span>{form.protocol === 'anthropic' ? t('anthropicThinking') : t('reasoningEffort')}</span>
              <select data-testid="field-effort" value={form.reasoningEffort} onChange={(e) => patch({ reasoningEffort: e.target.value })}>
                {REASONING_EFFORTS.map((v) => (
                  <option key={v} value={v}>
                    {v === '' ? t('defaultValue') : t(EFFORT_LEVEL_KEYS[v])}
                  </option>
                ))}
              </select>
            </label>
            {!endpointHidden && (
              <>
                <label>
                  <span>{t('endpointMode')}</span>
                  <select
                    data-testid="field-endpoint-mode"
                    value={form.endpointMode}
                    onChange={(e) => patch({ endpointMode: e.target.value, endpointPath: defaultPath(e.target.value) })}
                  >
                    {(modes.includes(form.endpointMode as never) ? modes : [...modes, form.endpointMode]).map((m) => (
                      <option key={m} value={m}>
                        {endpointModeText(m, t)}
                      </option>
                    ))}
                  </select>
                </label>
                <label>
                  <span>{t('endpointPath')}</span>
                  <input
                    data-testid="field-endpoint-path"
                    value={form.endpointPath}
                    placeholder={DEFAULT_PATHS[form.endpointMode as keyof typeof DEFAULT_PATHS] ?? ''}
                    onChange={(e) => patch({ endpointPath: e.target.value })}
                  />
                </label>
              </>
            )}
            <label className="wide">
              <span>{t('notes')}</span>
              <input data-testid="field-notes" value={form.notes} onChange={(e) => patch({ notes: e.target.value })} />
            </label>
          </div>
          {(['extraParameters', 'customHeaders', 'modelHeaders'] as const).map((key) => (
            <div className="json-section" key={key}>
              <label className="check">
                <input
                  type="checkbox"
                  data-testid={`section-${key}`}
                  checked={form[key].enabled}
                  onChange={(e) => patchSection(key, { enabled: e.target.checked })}
                />
                {t(key)}
              </label>
              {form[key].enabled && (
                <textarea
                  data-testid={`json-${key}`}
                  spellCheck={false}
                  rows={3}
                  value={form[key].text}
                  onChange={(e) => patchSection(key, { text: e.target.value })}
                />
              )}
            </div>
          ))}
          {editing && <RemotePicker provider={saved!.provider} models={models} onAdded={onSaved} />}
          {testResult && (
            <p className={`test-line test-${testResult.status === 'success' ? 'success' : 'failed'}`} data-testid="dialog-test-result">
              {summariseResult(testResult, t)}
            </p>
          )}
          {error && (
            <p className="models-alert" role="alert" data-testid="dialog-error" ref={errorLine}>
              {error}
            </p>
          )}
        </div>
        <div className="dialog-actions">
          <button type="button" data-testid="dialog-cancel" onClick={onClose}>
            {t('cancel')}
          </button>
          <button type="button" data-testid="dialog-save" disabled={busy} onClick={() => void save(false)}>
            {t('save')}
          </button>
          <button type="button" className="primary" data-testid="dialog-save-test" disabled={busy} onClick={() => void save(true)}>
            {t('saveAndTest')}
          </button>
        </div>
      </div>
    </div>
  );
}

function pickRemote(m: RemoteModel, setForm: (f: (prev: ModelForm) => ModelForm) => void) {
  setForm((f) => ({
    ...f,
    modelKey: m.id,
    // The model's own id names it until the user names it otherwise (a name that was the last
    // picked id follows the new pick).
    displayName: !f.displayName.trim() || f.displayName === f.modelKey ? m.id : f.displayName,
    contextWindow: f.contextWindow || (m.context_length ? String(m.context_length) : ''),
    maxOutput: f.maxOutput || (m.max_completion_tokens ? String(m.max_completion_tokens) : ''),
  }));
}

function FetchModels({
  form,
  saved,
  onPick,
}: {
  form: ModelForm;
  saved: { provider: Provider } | null;
  onPick(m: RemoteModel): void;
}) {
  const { t } = useLanguage();
  const [list, setList] = useState<RemoteModel[] | null>(null);
  const [endpoint, setEndpoint] = useState('');
  const [fetching, setFetching] = useState(false);
  const [error, setError] = useState('');
  const baseUrl = form.baseUrl.trim().replace(/\/$/, '');
  const enabled = baseUrl !== '' && (form.apiKey.trim() !== '' || saved !== null);
  const fetchList = async () => {
    setError('');
    setFetching(true);
    try {
      const reply =
        saved && form.apiKey.trim() === ''
          ? await modelsApi.listRemoteModels(saved.provider.id)
          : await modelsApi.listRemoteModelsByConfig({
              protocol: form.protocol,
              baseUrl,
              apiKey: form.apiKey.trim(),
              ...(form.customHeaders.enabled ? { defaultHeadersJson: form.customHeaders.text } : {}),
            });
      setList((reply.models ?? []).filter((m) => m.id !== RESERVED_ID));
      setEndpoint(reply.endpoint ?? '');
    } catch (e) {
      setList(null);
      setError(errorText(e));
    }
    setFetching(false);
  };
  return (
    <div className="wide fetch-models" data-testid="fetch-models">
      <button type="button" data-testid="fetch-models-button" disabled={!enabled || fetching} onClick={() => void fetchList()}>
        {t('fetchModels')}
      </button>
      {error && <p className="models-alert" data-testid="fetch-models-error">{error}</p>}
      {list && endpoint && <small className="muted remote-endpoint" data-testid="remote-endpoint">{endpoint}</small>}
      {list && list.length === 0 && <p className="muted" data-testid="no-remote-models">{t('noRemoteModels')}</p>}
      {list && list.length > 0 && (
        <ul className="remote-list">
          {list.map((m, i) => (
            <li key={`${m.id}-${i}`}>
              <button
                type="button"
                data-testid="remote-model"
                onClick={() => {
                  onPick(m);
                  setList(null);
                }}
              >
                <code>{m.id}</code> <span className="muted">{m.owned_by ?? ''}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function RemotePicker({ provider, models, onAdded }: { provider: Provider; models: Model[]; onAdded(): void }) {
  const { t } = useLanguage();
  const [list, setList] = useState<RemoteModel[] | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [endpoint, setEndpoint] = useState('');
  const [fetching, setFetching] = useState(false);
  const [error, setError] = useState('');
  const configured = new Set(models.filter((m) => m.provider_id === provider.id).map((m) => m.model_key));
  const protocol = PROTOCOLS[provider.protocol === 'anthropic' ? 'anthropic' : 'openai'];
  const fetchList = async () => {
    setError('');
    setFetching(true);
    try {
      const reply = await modelsApi.listRemoteModels(provider.id);
      // A service may list an id twice: the picker offers it once.
      const seen = new Set<string>();
      setList((reply.models ?? []).filter((m) => m.id !== RESERVED_ID && !seen.has(m.id) && Boolean(seen.add(m.id))));
      setEndpoint(reply.endpoint ?? '');
      setSelected([]);
    } catch (e) {
      setError(errorText(e));
    }
    setFetching(false);
  };
  const add = async () => {
    setError('');
    setFetching(true);
    for (const id of selected) {
      const remote = list?.find((m) => m.id === id);
      try {
        await modelsApi.createModel({
          provider_id: provider.id,
          model_key: id,
          display_name: remote?.display_name || id,
          endpoint_mode: protocol.defaultMode,
          endpoint_path: defaultPath(protocol.defaultMode),
          request_overrides_json: '{}',
          request_headers_json: '{}',
          ...(remote?.context_length ? { context_window_tokens: remote.context_length } : {}),
          ...(remote?.max_completion_tokens ? { max_output_tokens: remote.max_completion_tokens } : {}),
        });
      } catch (e) {
        setError(errorText(e));
        setFetching(false);
        onAdded();
        return;
      }
    }
    setFetching(false);
    setList(null);
    onAdded();
  };
  return (
    <div className="remote-picker" data-testid="remote-picker">
      <button type="button" data-testid="picker-fetch" disabled={fetching} onClick={() => void fetchList()}>
        {t('fetchModels')}
      </button>
      {list && endpoint && <small className="muted remote-endpoint">{endpoint}</small>}
      {list && list.length === 0 && <p className="muted">{t('noRemoteModels')}</p>}
      {list && list.length > 0 && (
        <>
          <ul className="remote-list">
            {list.map((m) => (
              <li key={m.id} data-testid="picker-item" data-configured={configured.has(m.id) ? 'true' : 'false'}>
                <label className="check">
                  <input
                    type="checkbox"
                    disabled={configured.has(m.id)}
                    checked={selected.includes(m.id)}
                    onChange={(e) => setSelected((s) => (e.target.checked ? [...s, m.id] : s.filter((x) => x !== m.id)))}
                  />
                  <code>{m.id}</code>
                  {configured.has(m.id) && <span className="pill">{t('configuredState')}</span>}
                </label>
              </li>
            ))}
          </ul>
          <button type="button" className="primary" data-testid="picker-add" disabled={selected.length === 0 || fetching} onClick={() => void add()}>
            {t('addSelectedModels', { count: selected.length })}
          </button>
        </>
      )}
      {error && <p className="models-alert">{error}</p>}
    </div>
  );
}
