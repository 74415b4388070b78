// The model configuration panel: model cards with health and tests, test-all batches, filters,
// and the configuration dialog.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useLanguage } from '../i18n';
import { modelsApi, type Brand, type Model, type Provider, type StoredTestRun, type TestBatch, type TestResult } from './api';
import { modelCardGlyph, providerBadge } from './brand';
import { BrandGlyph } from './BrandGlyph';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { ModelDialog, type DialogTarget } from './ModelDialog';
import { CapabilitiesDialog } from './CapabilitiesDialog';
import {
  HEALTH_LABELS,
  batchEntryResult,
  batchRunning,
  cardReading,
  errorText,
  failedResult,
  healthKind,
  panelModels,
  summariseResult,
  testState,
  visibleModels,
  type HealthKind,
  type ProtocolFilter,
} from './logic';
import {
  invalidateCatalogue,
  invalidateTestReadings,
  useBrands,
  useDefaultModel,
  useLatestTests,
  useModelHealth,
  useModels,
  useProviders,
  type HealthEntry,
} from './queries';
import './models.css';

export interface ModelsPanelProps {
  providers?: Provider[];
  models?: Model[];
  search?: string;
  compact?: boolean;
  dialogOpen?: boolean;
  onDialogOpenChange?: (open: boolean) => void;
  /** Provider-type filter to start with (the models page reads it once from storage). */
  initialFilter?: ProtocolFilter;
}

export function ModelsPanel(props: ModelsPanelProps) {
  const { t } = useLanguage();
  const client = useQueryClient();
  const providersQuery = useProviders(props.providers === undefined);
  const modelsQuery = useModels(props.models === undefined);
  const brands = useBrands().data ?? [];
  const defaultModelId = useDefaultModel().data ?? null;
  const providers = props.providers ?? providersQuery.data;
  const models = props.models ?? modelsQuery.data;
  const loadError = providersQuery.error ?? modelsQuery.error;

  const [filter, setFilter] = useState<ProtocolFilter>(props.initialFilter ?? 'all');
  const [results, setResults] = useState<Record<string, TestResult>>({});
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const [batch, setBatch] = useState<TestBatch | null>(null);
  const operationRef = useRef<string | null>(null);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [settingDefault, setSettingDefault] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<Model | null>(null);
  const [capsModel, setCapsModel] = useState<Model | null>(null);

  // The dialog: controlled by the host when it passes the flag, else by the panel.
  const controlled = props.dialogOpen !== undefined;
  const [ownOpen, setOwnOpen] = useState(false);
  const [target, setTarget] = useState<DialogTarget | null>(null);
  const createOpen = controlled ? props.dialogOpen! : ownOpen;
  const setCreateOpen = (open: boolean) => (controlled ? props.onDialogOpenChange?.(open) : setOwnOpen(open));
  // With no provider the empty view offers the add button; the dialog opens only when asked.

  const all = useMemo(() => panelModels(models ?? [], providers ?? []), [models, providers]);
  const shown = useMemo(
    () => visibleModels(models ?? [], providers ?? [], filter, props.search ?? ''),
    [models, providers, filter, props.search],
  );
  const health = useModelHealth(all);
  const storedTests = useLatestTests(all);
  const providerById = useMemo(() => new Map((providers ?? []).map((p) => [p.id, p])), [providers]);

  useEffect(
    () => () => {
      if (pollTimer.current) clearTimeout(pollTimer.current);
      operationRef.current = null;
    },
    [],
  );

  const reloadHealth = () => void invalidateTestReadings(client);
  const reloadAll = () => void invalidateCatalogue(client);
  // A save from the dialog changes what earlier results described: the cards read the store again.
  const onDialogSaved = () => {
    setResults({});
    reloadAll();
  };

  const testOne = async (model: Model) => {
    setTesting((s) => new Set(s).add(model.id));
    let result: TestResult;
    try {
      result = await modelsApi.testProvider(model.provider_id, model.id);
    } catch (error) {
      result = failedResult(error);
    }
    setResults((r) => ({ ...r, [model.id]: result }));
    setTesting((s) => {
      const next = new Set(s);
      next.delete(model.id);
      return next;
    });
    reloadHealth();
  };

  const poll = async (operationId: string) => {
    if (operationRef.current !== operationId) return;
    let reply: TestBatch;
    try {
      reply = await modelsApi.getModelTestBatch(operationId);
    } catch {
      operationRef.current = null;
      return;
    }
    if (operationRef.current !== operationId) return;
    setBatch(reply);
    const merged: Record<string, TestResult> = {};
    for (const entry of reply.results ?? []) {
      const r = batchEntryResult(entry);
      if (r) merged[entry.model_id] = r;
    }
    setResults((prev) => ({ ...prev, ...merged }));
    if (batchRunning(reply)) {
      pollTimer.current = setTimeout(() => void poll(operationId), 500);
    } else {
      reloadHealth();
    }
  };

  const testAll = async () => {
    if (batch && batchRunning(batch) && operationRef.current) {
      const id = operationRef.current;
      setBatch({ ...batch, status: 'cancelling' });
      try {
        await modelsApi.cancelModelTests(id);
      } catch {
        // the next poll shows what happened
      }
      return;
    }
    try {
      const started = await modelsApi.testModelsBatch(shown.map((m) => m.id));
      setBatch(started);
      operationRef.current = started.operation_id;
      void poll(started.operation_id);
    } catch {
      // nothing was started
    }
  };

  const copy = async (model: Model) => {
    try {
      await modelsApi.cloneModel(model.id);
      reloadAll();
    } catch {
      // nothing shown; the lists stay as they are
    }
  };

  const makeDefault = async (model: Model) => {
    setSettingDefault(true);
    try {
      await modelsApi.setDefaultModel(model.id);
      reloadAll();
    } catch {
      // nothing shown
    } finally {
      setSettingDefault(false);
    }
  };

  const remove = async (model: Model) => {
    const siblings = (models ?? []).filter((m) => m.provider_id === model.provider_id).length;
    try {
      await modelsApi.deleteModel(model.id);
      if (siblings <= 1) await modelsApi.deleteProvider(model.provider_id);
      reloadAll();
    } catch {
      // nothing shown
    }
  };

  const running = batchRunning(batch);
  const loaded = providers !== undefined;
  const dialogTarget: DialogTarget | null = target ?? (createOpen ? { mode: 'create' } : null);

  return (
    <div className={`models-panel${props.compact ? ' compact' : ''}`} data-testid="models-panel">
      <div className="models-toolbar">
        <div className="segmented" role="tablist">
          {(['all', 'openai', 'anthropic'] as const).map((f) => (
            <button
              type="button"
              role="tab"
              key={f}
              aria-selected={filter === f}
              className={filter === f ? 'active' : ''}
              data-testid={`filter-${f}`}
              onClick={() => setFilter(f)}
            >
              {f === 'all' ? t('all') : f === 'openai' ? 'OpenAI' : 'Anthropic'}
            </button>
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
      {loaded && providers!.length === 0 ? (
        <div className="models-empty" data-testid="models-empty">
          <p>{t('setupRequired')}</p>
          <button type="button" className="primary" onClick={() => setCreateOpen(true)}>
            {t('addProvider')}
          </button>
        </div>
      ) : loaded && models !== undefined && shown.length === 0 ? (
        <div className="models-empty" data-testid="models-empty">
          <p>{t('noModelsConfigured')}</p>
          <button type="button" className="primary" onClick={() => setCreateOpen(true)}>
            {t('addModel')}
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
  result: TestResult | undefined;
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
  const badge = providerBadge(p.provider, p.brands);
  const stateText =
    state === 'testing'
      ? t('testing')
      : result
        ? summariseResult(result, t)
        : state === 'failed'
          ? t('testFailed')
          : state === 'stale'
            ? t('needsAttention')
            : t('notTested');
  const showHint = !p.model.enabled || kind === 'open' || kind === 'degraded';
  return (
    <article className="model-card" data-testid="model-card" data-model-id={p.model.id} title={p.model.notes ?? undefined}>
      <header>
        <BrandGlyph glyph={modelCardGlyph(p.model, p.provider, p.brands)} size={28} />
        <div className="model-card-title">
          <strong data-testid="model-name">{p.model.display_name}</strong>
          <code>{p.model.model_key}</code>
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
