// The model configuration dialog: creates a provider with its first model, or edits a model and
// its provider. Its data and saving live in useModelDialog; the parts here lay the form out.
import { Eye, EyeOff, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { GENERIC_BRAND_ID } from './brand';
import { DEFAULT_PATHS, EFFORT_LEVEL_KEYS, PROTOCOLS, REASONING_EFFORTS, defaultPath, endpointModeText, summariseResult } from './logic';
import { FetchModels, pickRemote } from './RemoteModels';
import { useModelDialog, type ModelDialogProps, type ModelDialogState } from './useModelDialog';
import type { Model } from './api';
import { TabButton } from '../ui/ChoiceButton';

export type { DialogTarget } from './useModelDialog';

export function ModelDialog(props: ModelDialogProps) {
  const { t } = useLanguage();
  const dialog = useModelDialog(props);
  const { form, editing, saved, busy, error, errorLine, testResult, save, onProtocol } = dialog;
  const onClose = props.onClose;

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
              <TabButton
                key={p}
                selected={form.protocol === p}
                disabled={editing && form.protocol !== p}
                data-testid={`protocol-${p}`}
                onSelect={() => onProtocol(p)}
              >
                {t(PROTOCOLS[p].labelKey)}
              </TabButton>
            ))}
          </div>
          <ModelFields dialog={dialog} models={props.models} onAdded={props.onSaved} />
          <JsonSections dialog={dialog} />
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
          {dialog.testDetail && (
            <details className="models-alert-details" data-testid="dialog-error-details">
              <summary>{t('providerSaidDetails')}</summary>
              <pre>{dialog.testDetail}</pre>
            </details>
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

function ModelFields({ dialog, models, onAdded }: { dialog: ModelDialogState; models: Model[]; onAdded(): void }) {
  const { form, patch, setForm, editing, saved, keyVisible, onEye, endpointHidden, modes, enabledBrands } = dialog;
  const { t } = useLanguage();
  return (
    <div className="form-grid">
      <label>
        <span>{t('providerBrand')}</span>
        <select data-testid="field-brand" value={form.brandId === GENERIC_BRAND_ID ? '' : form.brandId} onChange={(e) => patch({ brandId: e.target.value })}>
          <option value="">{t('genericBrand')}</option>
          {/* The first entry stands for the generic brand, in the page's language. */}
          {enabledBrands.filter((b) => b.id !== GENERIC_BRAND_ID).map((b) => (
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
      <FetchModels form={form} saved={saved} models={models} onPick={(m) => pickRemote(m, setForm)} onAdded={onAdded} />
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
  );
}

function JsonSections({ dialog }: { dialog: ModelDialogState }) {
  const { t } = useLanguage();
  return (
    <>
      {(['extraParameters', 'customHeaders', 'modelHeaders'] as const).map((key) => (
        <div className="json-section" key={key}>
          <label className="check">
            <input
              type="checkbox"
              data-testid={`section-${key}`}
              checked={dialog.form[key].enabled}
              onChange={(e) => dialog.patchSection(key, { enabled: e.target.checked })}
            />
            {t(key)}
          </label>
          {dialog.form[key].enabled && (
            <textarea
              data-testid={`json-${key}`}
              spellCheck={false}
              rows={3}
              value={dialog.form[key].text}
              onChange={(e) => dialog.patchSection(key, { text: e.target.value })}
            />
          )}
        </div>
      ))}
    </>
  );
}
