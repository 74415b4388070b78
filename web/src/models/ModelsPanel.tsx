// The model configuration panel: model cards with health and tests, test-all batches, filters,
// and the configuration dialog. The data and the actions live in useModelsPanel.
import { useLanguage } from '../i18n';
import type { Brand, Model, Provider, StoredTestRun } from './api';
import { modelCardGlyph, providerBadge } from './brand';
import { BrandGlyph } from './BrandGlyph';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { ModelDialog } from './ModelDialog';
import { CapabilitiesDialog } from './CapabilitiesDialog';
import { HEALTH_LABELS, cardReading, errorText, healthKind, summariseResult, testFailure, testState, type HealthKind, type TestReading } from './logic';
import type { HealthEntry } from './queries';
import { useModelsPanel, type ModelsPanelProps } from './useModelsPanel';
import { TabButton } from '../ui/ChoiceButton';
import './models.css';

export type { ModelsPanelProps } from './useModelsPanel';

export function ModelsPanel(props: ModelsPanelProps) {
  const { t } = useLanguage();
  const panel = useModelsPanel(props);
  const { providers, models, brands, defaultModelId, loadError, filter, setFilter, results, testing, batch, running, loaded, shown } = panel;
  const { health, storedTests, providerById, settingDefault, confirmDelete, setConfirmDelete, capsModel, setCapsModel } = panel;
  const { createOpen, setCreateOpen, setTarget, dialogTarget, onDialogSaved, onDialogDone, testOne, testAll, copy, makeDefault, remove } = panel;
  // With no provider the first step is one; with none of the models in view, a model.
  const empty =
    loaded && providers!.length === 0
      ? { text: 'setupRequired', action: 'addProvider' }
      : loaded && models !== undefined && shown.length === 0
        ? { text: 'noModelsConfigured', action: 'addModel' }
        : null;

  return (
    <div className={`models-panel${props.compact ? ' compact' : ''}`} data-testid="models-panel">
      <div className="models-toolbar">
        <div className="segmented" role="tablist">
          {(['all', 'openai', 'anthropic'] as const).map((f) => (
            <TabButton key={f} selected={filter === f} data-testid={`filter-${f}`} onSelect={() => setFilter(f)}>
              {f === 'all' ? t('all') : f === 'openai' ? 'OpenAI' : 'Anthropic'}
            </TabButton>
          ))}
        </div>
        <button
          type="button"
          className="secondary"
          data-testid="test-all"
          disabled={shown.length === 0 && !running}
          onClick={() => void testAll()}
        >
          {running ? `${t('testing')} ${batch!.completed}/${batch!.total}` : t('testAll')}
        </button>
      </div>
      {loadError && (
        <p className="models-alert" role="alert">
          {errorText(loadError)}
        </p>
      )}
      {empty ? (
        <div className="models-empty" data-testid="models-empty">
          <p>{t(empty.text)}</p>
          <button type="button" className="primary" onClick={() => setCreateOpen(true)}>
            {t(empty.action)}
          </button>
        </div>
      ) : (
        <div className="model-grid">
          {shown.map((model) => (
            <ModelCard
              key={model.id}
              model={model}
              provider={providerById.get(model.provider_id)!}
              brands={brands}
              isDefault={model.id === defaultModelId}
              health={health.data?.[model.id]}
              healthFailed={health.isError}
              result={results[model.id]}
              stored={storedTests.data?.[model.id]}
              testing={testing.has(model.id)}
              settingDefault={settingDefault}
              onTest={() => void testOne(model)}
              onEdit={() => setTarget({ mode: 'edit', model, provider: providerById.get(model.provider_id)! })}
              onCopy={() => void copy(model)}
              onCapabilities={() => setCapsModel(model)}
              onSetDefault={() => void makeDefault(model)}
              onDelete={() => setConfirmDelete(model)}
            />
          ))}
        </div>
      )}
      {dialogTarget && (
        <ModelDialog
          target={dialogTarget}
          brands={brands}
          models={models ?? []}
          onSaved={onDialogSaved}
          onDone={onDialogDone}
          onClose={() => {
            setTarget(null);
            if (createOpen) setCreateOpen(false);
          }}
        />
      )}
      {capsModel && <CapabilitiesDialog model={capsModel} onClose={() => setCapsModel(null)} />}
      {confirmDelete && (
        <ConfirmDialog
          text={t('deleteModelConfirm', { name: confirmDelete.display_name })}
          onCancel={() => setConfirmDelete(null)}
          onConfirm={() => {
            const model = confirmDelete;
            setConfirmDelete(null);
            void remove(model);
          }}
        />
      )}
    </div>
  );
}

interface CardProps {
  model: Model;
  provider: Provider;
  brands: Brand[];
  isDefault: boolean;
  health: HealthEntry | undefined;
  healthFailed: boolean;
  result: TestReading | undefined;
  stored: StoredTestRun | null | undefined;
  testing: boolean;
  settingDefault: boolean;
  onTest(): void;
  onEdit(): void;
  onCopy(): void;
  onCapabilities(): void;
  onSetDefault(): void;
  onDelete(): void;
}

function ModelCard(p: CardProps) {
  const { t } = useLanguage();
  const reading = cardReading(p.result, p.stored, p.health?.health);
  const result = reading.result;
  const kind: HealthKind = healthKind(reading.health, result, p.healthFailed || p.health?.failed === true);
  const state = testState(p.testing, result, kind);
  const badge = providerBadge(p.provider, p.brands, t('genericBrand'));
  const stateText =
    state === 'testing'
      ? t('testing')
      : result
        ? summariseResult(result, t, p.provider.name)
        : state === 'failed'
          ? t('testFailed')
          : state === 'stale'
            ? t('needsAttention')
            : t('notTested');
  // The provider's own words on a failed test stay at hand, below its sentence.
  const detail = state === 'failed' && result && result.status !== 'success' ? testFailure(result, p.provider.name).detail : null;
  const showHint = !p.model.enabled || kind === 'open' || kind === 'degraded';
  return (
    <article className="model-card" data-testid="model-card" data-model-id={p.model.id} title={p.model.notes ?? undefined}>
      <header>
        <BrandGlyph glyph={modelCardGlyph(p.model, p.provider, p.brands)} size={28} />
        <div className="model-card-title">
          <strong data-testid="model-name">{p.model.display_name}</strong>
          {/* A model named by its key (as a fetched one is) shows the name once. */}
          {p.model.model_key !== p.model.display_name && <code>{p.model.model_key}</code>}
        </div>
        {p.isDefault && <span className="pill default-pill">{t('currentDefault')}</span>}
      </header>
      <div className="model-card-meta">
        <span className="pill provider-pill" data-testid="provider-badge">
          <BrandGlyph glyph={{ kind: 'svg', svg: badge.svg }} size={14} />
          {badge.label}
        </span>
        <span className={`health health-${kind}`} data-testid="health" data-kind={kind}>
          <span className="dot" />
          {t(HEALTH_LABELS[kind])}
        </span>
      </div>
      <p className={`test-line test-${state}`} data-testid="test-line" data-state={state}>
        {t('testConnection')} · {stateText}
      </p>
      {detail && (
        <details className="models-alert-details" data-testid="test-details">
          <summary>{t('providerSaidDetails')}</summary>
          <pre>{detail}</pre>
        </details>
      )}
      {showHint && (
        <p className="card-hint">
          {p.isDefault ? t('currentDefault') : t('setDefault')} · {!p.model.enabled ? t('disabled') : t('failed')}
        </p>
      )}
      <footer>
        <button type="button" data-testid="card-test" disabled={p.testing} onClick={p.onTest}>
          {t('testConnection')}
        </button>
        <button type="button" data-testid="card-edit" onClick={p.onEdit}>
          {t('edit')}
        </button>
        <button type="button" data-testid="card-copy" onClick={p.onCopy}>
          {t('copy')}
        </button>
        <button type="button" data-testid="card-capabilities" onClick={p.onCapabilities}>
          {t('capabilitiesAction')}
        </button>
        <button type="button" data-testid="card-default" disabled={p.isDefault || p.settingDefault} onClick={p.onSetDefault}>
          {p.isDefault ? t('currentDefault') : t('setDefault')}
        </button>
        <button type="button" className="danger" data-testid="card-delete" onClick={p.onDelete}>
          {t('delete')}
        </button>
      </footer>
    </article>
  );
}
