// Fetching a service's model list from the model dialog: a pick fills the form's model fields, or
// (for a saved provider) several picked models are added at once.
import { useState } from 'react';
import { useLanguage } from '../i18n';
import { errorDetail, isKnownError } from '../i18n/errors';
import { modelsApi, type Model, type Provider, type RemoteModel } from './api';
import { PROTOCOLS, RESERVED_ID, defaultPath, errorText, remoteCutSentence, type ModelForm } from './logic';
import type { RemoteModelCut } from './api';

export function pickRemote(m: RemoteModel, setForm: (f: (prev: ModelForm) => ModelForm) => void) {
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

/**
 * The dialog's one "Fetch models": the service's models as the form's settings reach them (the
 * saved provider's stored key when the key field is empty), with the failure under the button. A
 * pick fills this model's fields; for a saved provider, the ones ticked are added beside it.
 */
export function FetchModels({
  form,
  saved,
  models,
  onPick,
  onAdded,
}: {
  form: ModelForm;
  saved: { provider: Provider } | null;
  /** Every configured model: those of the saved provider cannot be added again. */
  models: Model[];
  onPick(m: RemoteModel): void;
  onAdded(): void;
}) {
  const { t } = useLanguage();
  const [list, setList] = useState<RemoteModel[] | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [endpoint, setEndpoint] = useState('');
  const [cut, setCut] = useState<RemoteModelCut | null>(null);
  const [fetching, setFetching] = useState(false);
  const [error, setError] = useState('');
  // The native text of a failure told by its code's sentence, kept for whoever wants it.
  const [detail, setDetail] = useState('');
  const baseUrl = form.baseUrl.trim().replace(/\/$/, '');
  const enabled = baseUrl !== '' && (form.apiKey.trim() !== '' || saved !== null);
  const provider = saved?.provider ?? null;
  const configured = new Set(provider ? models.filter((m) => m.provider_id === provider.id).map((m) => m.model_key) : []);
  const fetchList = async () => {
    setError('');
    setDetail('');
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
      // A service may list an id twice: it is offered once.
      const seen = new Set<string>();
      setList((reply.models ?? []).filter((m) => m.id !== RESERVED_ID && !seen.has(m.id) && Boolean(seen.add(m.id))));
      setEndpoint(reply.endpoint ?? '');
      setCut(reply.cut ?? null);
      setSelected([]);
    } catch (e) {
      setList(null);
      setError(errorText(e));
      setDetail(isKnownError(e) ? errorDetail(e).trim() : '');
    }
    setFetching(false);
  };
  const add = async () => {
    if (!provider) return;
    const protocol = PROTOCOLS[provider.protocol === 'anthropic' ? 'anthropic' : 'openai'];
    setError('');
    setDetail('');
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
    <div className="wide fetch-models" data-testid="fetch-models">
      <button type="button" data-testid="fetch-models-button" disabled={!enabled || fetching} onClick={() => void fetchList()}>
        {t('fetchModels')}
      </button>
      {error && <p className="models-alert" data-testid="fetch-models-error">{error}</p>}
      {error && detail && (
        <details className="models-alert-details" data-testid="fetch-models-error-details">
          <summary>{t('providerSaidDetails')}</summary>
          <pre>{detail}</pre>
        </details>
      )}
      {list && endpoint && <small className="muted remote-endpoint" data-testid="remote-endpoint">{endpoint}</small>}
      {list && cut && <p className="muted" data-testid="remote-models-cut">{remoteCutSentence(cut, t)}</p>}
      {list && list.length === 0 && <p className="muted" data-testid="no-remote-models">{t('noRemoteModels')}</p>}
      {list && list.length > 0 && (
        <ul className="remote-list">
          {list.map((m) => {
            const isConfigured = configured.has(m.id);
            return (
              <li key={m.id} data-testid={provider ? 'picker-item' : undefined} data-configured={provider ? String(isConfigured) : undefined}>
                {provider && (
                  <input
                    type="checkbox"
                    aria-label={m.id}
                    disabled={isConfigured}
                    checked={selected.includes(m.id)}
                    onChange={(e) => setSelected((s) => (e.target.checked ? [...s, m.id] : s.filter((x) => x !== m.id)))}
                  />
                )}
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
                {isConfigured && <span className="pill">{t('configuredState')}</span>}
              </li>
            );
          })}
        </ul>
      )}
      {provider && list && list.length > 0 && (
        <button type="button" className="primary" data-testid="picker-add" disabled={selected.length === 0 || fetching} onClick={() => void add()}>
          {t('addSelectedModels', { count: selected.length })}
        </button>
      )}
    </div>
  );
}
