// The models page's local tab: the runtime bar and card (install, update, cancel, free space, the
// model folder and its move), the recommended and installed models with their menus, the hub
// search, the download activity and the error bar. The queries and the tracked progress belong
// to the page (they live on while the cloud tab is shown); this view only reads and acts.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { AlertCircle, CheckCircle2, Copy, Download, Loader2, MoreHorizontal, Play, Square, X } from 'lucide-react';
import { useLanguage } from '../../i18n';
import { errorSentence } from '../../i18n/errors';
import { pickFolder } from '../../lib/dialog';
import { readKey, writeKey } from '../../lib/storage';
import { getUiStore } from '../../state/store';
import { ConfirmDialog } from '../../ui/ConfirmDialog';
import { localApi } from './api';
import { reloadLocal, useHubBrowse, type LocalProgress, type useLocalQueries } from './data';
import { LocalDetailDialog } from './LocalDetailDialog';
import {
  ACTIVE_STATUSES,
  BUSY_KEY,
  NATIVE_CANCELLED,
  FAILED_STATUSES,
  STATE_LABEL,
  capabilityLine,
  clampPercent,
  contextText,
  downloadArgs,
  isInstalled,
  matchesSearch,
  modelState,
  isUnreachable,
  progressError,
  UNREACHABLE_KEY,
  sizeText,
  type CatalogEntry,
  type InstalledModel,
  type ModelState,
} from './logic';

export type LocalSubTab = 'recommended' | 'installed' | 'browse';
export const DEFAULT_LOCAL_KEY = 'kestrune.local.defaultModel';
const NO_DIRECTORY = '—';

type Queries = ReturnType<typeof useLocalQueries>;

interface Props {
  search: string;
  subTab: LocalSubTab;
  onSubTab(tab: LocalSubTab): void;
  runtimeShown: boolean;
  onRuntimeShown(shown: boolean): void;
  queries: Queries;
  progress: LocalProgress;
}

export function LocalTab({ search, subTab, onSubTab, runtimeShown, onRuntimeShown, queries, progress }: Props) {
  const { t } = useLanguage();
  const client = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [detail, setDetail] = useState<CatalogEntry | null>(null);
  const [defaultId, setDefaultId] = useState<string | null>(() => readKey(DEFAULT_LOCAL_KEY));
  const [moveTarget, setMoveTarget] = useState<string | null>(null);

  const catalog = queries.catalog.data ?? [];
  const installedList = queries.installed.data ?? [];
  const installedById = new Map<string, InstalledModel>(installedList.map((r) => [r.model_id, r]));
  const runtime = queries.runtime.data ?? { status: 'missing' };
  const hardware = queries.hardware.data;
  const storage = queries.storage.data ?? { directory: NO_DIRECTORY, migration_allowed: false };
  const endpoint = queries.endpoint.data ?? null;
  const installedCount = catalog.filter((e) => isInstalled(installedById.get(e.id))).length;

  const stateOf = (entry: CatalogEntry): ModelState =>
    modelState(entry, {
      progress: progress.download,
      endpoint,
      installed: installedById.get(entry.id),
      memoryBytes: hardware?.memory_bytes,
      defaultId,
    });

  /** Every action clears the last error; a failure puts its sentence in the error bar. */
  const act = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      const text = errorSentence(e);
      setError(isUnreachable(text) ? t(UNREACHABLE_KEY) : text || t('failed'));
    }
  };

  const install = (entry: CatalogEntry) =>
    act(async () => {
      const args = downloadArgs(entry);
      if (!args) return;
      const taskId = await localApi.download(args);
      const size = entry.quantizations[0]?.size_bytes ?? null;
      progress.setDownload({
        kind: 'download',
        task_id: taskId,
        model_id: entry.id,
        phase: 'queued',
        downloaded_bytes: 0,
        total_bytes: size,
        percentage: 0,
        status: 'queued',
        error: null,
      });
    });

  const cancelDownload = () =>
    act(async () => {
      const p = progress.download;
      if (!p || !ACTIVE_STATUSES.includes(p.status)) return;
      await localApi.cancelDownload(p.task_id);
      progress.setDownload({ ...p, phase: 'cancelled', status: 'error', error: NATIVE_CANCELLED });
    });

  const run = (entry: CatalogEntry) =>
    act(async () => {
      try {
        await localApi.start(entry.id);
      } finally {
        void reloadLocal(client, 'local-model-endpoint');
      }
    });

  const stop = () =>
    act(async () => {
      try {
        await localApi.stop();
      } finally {
        void reloadLocal(client, 'local-model-endpoint');
      }
    });

  const remove = (entry: CatalogEntry) =>
    act(async () => {
      if (!(await localApi.canDelete(entry.id))) {
        setError(t(BUSY_KEY));
        return;
      }
      await localApi.remove(entry.id);
      await reloadLocal(client, 'local-model-installed', 'local-model-storage');
    });

  const setDefault = (entry: CatalogEntry) => {
    setError(null);
    writeKey(DEFAULT_LOCAL_KEY, entry.id);
    setDefaultId(entry.id);
  };

  const openFolder = () =>
    act(async () => {
      if (storage.directory === NO_DIRECTORY) return;
      await localApi.openPath(storage.directory);
    });

  const installRuntime = () =>
    act(async () => {
      const taskId = await localApi.installRuntime(runtime.status === 'ready');
      progress.setRuntimeTaskId(taskId);
      void reloadLocal(client, 'local-model-runtime', 'local-model-activity');
    });

  const cancelRuntime = () =>
    act(async () => {
      if (!progress.runtimeTaskId) return;
      await localApi.cancelRuntime(progress.runtimeTaskId);
      progress.setRuntimeTaskId(null);
    });

  const pickStorage = () =>
    act(async () => {
      if (!storage.migration_allowed) return;
      const path = await pickFolder();
      if (!path || path === storage.directory) return;
      setMoveTarget(path);
    });

  const moveStorage = (destination: string) =>
    act(async () => {
      setMoveTarget(null);
      await localApi.migrateStorage(destination);
      await reloadLocal(client, 'local-model-storage', 'local-model-installed');
    });

  const loading = queries.catalog.isPending || queries.installed.isPending;
  const visible = catalog.filter(
    (e) => matchesSearch(e, search) && (subTab !== 'installed' || isInstalled(installedById.get(e.id))),
  );

  return (
    <div className="local-tab" data-testid="local-tab">
      {error && (
        <ErrorBar text={error} onDismiss={() => setError(null)} />
      )}
      {runtimeShown ? (
        <RuntimeCard
          runtime={runtime}
          hardware={hardware}
          storage={storage}
          installedCount={installedCount}
          progress={progress}
          onInstall={installRuntime}
          onCancel={cancelRuntime}
          onChangeLocation={pickStorage}
          onOpenFolder={openFolder}
        />
      ) : (
        runtime.status === 'missing' && (
          <div className="models-info" data-testid="runtime-bar">
            <span>{t('localRuntimeComingSoon')}</span>
            <button type="button" className="secondary" data-testid="runtime-bar-install" onClick={() => onRuntimeShown(true)}>
              {t('installRuntime')}
            </button>
          </div>
        )
      )}
      <div className="segmented local-subtabs" role="tablist">
        {(['recommended', 'installed', 'browse'] as const).map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={subTab === tab}
            className={subTab === tab ? 'active' : ''}
            data-testid={`local-subtab-${tab}`}
            onClick={() => onSubTab(tab)}
          >
            {tab === 'recommended' ? t('recommended') : tab === 'installed' ? t('installedModel') : t('browse')}
            {tab === 'installed' && <span className="count">{installedCount}</span>}
          </button>
        ))}
      </div>
      {subTab === 'browse' ? (
        <HubResults search={search} />
      ) : loading ? (
        <p className="muted" data-testid="local-loading">{t('loadingLocalFacts')}</p>
      ) : visible.length === 0 ? (
        <div className="models-empty" data-testid="local-empty">
          <strong>{t('noModelsInView')}</strong>
          <span>{t('browseModelsHint')}</span>
          <button type="button" className="secondary" onClick={() => onSubTab('browse')}>
            {t('browseModels')}
          </button>
        </div>
      ) : (
        <div className="model-grid">
          {visible.map((entry) => (
            <LocalCard
              key={entry.id}
              entry={entry}
              state={stateOf(entry)}
              installed={installedById.get(entry.id)}
              onDetails={() => setDetail(entry)}
              onInstall={() => install(entry)}
              onRun={() => run(entry)}
              onStop={stop}
              onSetDefault={() => setDefault(entry)}
              onOpenFolder={openFolder}
              onDelete={() => remove(entry)}
            />
          ))}
        </div>
      )}
      <ActivitySection
        catalog={catalog}
        installedList={installedList}
        progress={progress}
        onRetry={(entry) => install(entry)}
        onCancel={cancelDownload}
      />
      {detail && (
        <LocalDetailDialog
          entry={detail}
          installed={isInstalled(installedById.get(detail.id))}
          onInstall={() => install(detail)}
          onClose={() => setDetail(null)}
        />
      )}
      {moveTarget && (
        <ConfirmDialog
          text={t('moveModelStorage', { path: moveTarget })}
          onConfirm={() => moveStorage(moveTarget)}
          onCancel={() => setMoveTarget(null)}
        />
      )}
    </div>
  );
}

function ErrorBar({ text, onDismiss }: { text: string; onDismiss(): void }) {
  const { t } = useLanguage();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    try {
      const clipboard = globalThis.navigator?.clipboard;
      if (!clipboard?.writeText) throw new Error(t('failed'));
      await clipboard.writeText(text);
      setCopied(true);
    } catch {
      getUiStore().getState().notify('error', t('failed'));
    }
  };
  return (
    <div className="models-info local-error" role="alert" data-testid="local-error">
      <span className="local-error-text">
        <AlertCircle size={15} /> <span data-testid="local-error-text">{text}</span>
      </span>
      <span className="local-error-actions">
        <button type="button" className="secondary" data-testid="local-error-copy" onClick={copy}>
          <Copy size={13} /> {copied ? t('copied') : t('copy')}
        </button>
        <button type="button" className="icon" aria-label={t('dismiss')} onClick={onDismiss}>
          <X size={14} />
        </button>
      </span>
    </div>
  );
}

interface RuntimeCardProps {
  runtime: { status: string; version?: string | null; error?: string | null };
  hardware: { os_version: string; cpu_threads: number; cuda_available: boolean; reason?: string | null } | undefined;
  storage: { directory: string; free_bytes?: number | null; migration_allowed: boolean };
  installedCount: number;
  progress: LocalProgress;
  onInstall(): void;
  onCancel(): void;
  onChangeLocation(): void;
  onOpenFolder(): void;
}

function RuntimeCard({ runtime, hardware, storage, installedCount, progress, onInstall, onCancel, onChangeLocation, onOpenFolder }: RuntimeCardProps) {
  const { t } = useLanguage();
  const badge =
    runtime.status === 'ready'
      ? `${t('ready')}${runtime.version ? ` · ${runtime.version}` : ''}`
      : runtime.status === 'installing'
        ? t('installing')
        : runtime.status === 'error'
          ? t('needsAttention')
          : t('notInstalled');
  const hw = hardware ?? { os_version: t('previewOs'), cpu_threads: 0, cuda_available: false, reason: null };
  const description = runtime.error || hw.reason || `${hw.os_version} · ${t('cpuThreadCount', { count: hw.cpu_threads })}`;
  const p = progress.runtime;
  return (
    <section className="model-card runtime-card" data-testid="runtime-card">
      <header>
        <div className="model-card-title">
          <strong>llama.cpp</strong>
        </div>
        <span className={`pill runtime-${runtime.status}`} data-testid="runtime-badge">{badge}</span>
      </header>
      <p className="test-line" data-testid="runtime-description">{description}</p>
      <div className="model-card-meta runtime-facts">
        <span data-testid="runtime-free">{sizeText(storage.free_bytes)} {t('free')}</span>
        <span>{installedCount} {t('installedModel')}</span>
        <span>{hw.cuda_available ? t('cudaAvailable') : t('cpuMode')}</span>
      </div>
      <div className="runtime-storage">
        <span className="muted">{t('storageFolder')}</span>
        <code data-testid="storage-directory">{storage.directory}</code>
        <button type="button" className="secondary" data-testid="storage-open" disabled={storage.directory === NO_DIRECTORY} onClick={onOpenFolder}>
          {t('openModelFolder')}
        </button>
        <button type="button" className="secondary" data-testid="storage-move" disabled={!storage.migration_allowed} onClick={onChangeLocation}>
          {t('changeLocation')}
        </button>
      </div>
      {p && (
        <div className="runtime-progress" data-testid="runtime-progress">
          <span>
            {p.phase} · {p.percentage === null || p.percentage === undefined ? '—' : `${Math.round(p.percentage)}%`}
          </span>
          <div className="bar">
            <div style={{ width: `${clampPercent(p.percentage)}%` }} />
          </div>
          {progress.runtimeTaskId && (
            <span className="runtime-task">
              {t('taskLabel')} <code data-testid="runtime-task">{progress.runtimeTaskId.slice(0, 8)}</code>
              <button type="button" className="secondary" data-testid="runtime-cancel" onClick={onCancel}>
                {t('cancel')}
              </button>
            </span>
          )}
        </div>
      )}
      <footer>
        <button type="button" className="primary" data-testid="runtime-install" disabled={runtime.status === 'installing'} onClick={onInstall}>
          {runtime.status === 'ready' ? t('updateRedetect') : t('installRuntime')}
        </button>
      </footer>
    </section>
  );
}

interface CardProps {
  entry: CatalogEntry;
  state: ModelState;
  installed: InstalledModel | undefined;
  onDetails(): void;
  onInstall(): void;
  onRun(): void;
  onStop(): void;
  onSetDefault(): void;
  onOpenFolder(): void;
  onDelete(): void;
}

function LocalCard({ entry, state, installed, onDetails, onInstall, onRun, onStop, onSetDefault, onOpenFolder, onDelete }: CardProps) {
  const { t } = useLanguage();
  const verified = isInstalled(installed);
  const running = state === 'running';
  const quantName = installed?.parameters?.quantization;
  const quant = entry.quantizations.find((q) => q.name === quantName) ?? entry.quantizations[0];
  const context = installed?.parameters?.context_tokens || entry.context_tokens;
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onDetails();
    }
  };
  return (
    <article className="model-card local-card" tabIndex={0} data-testid="local-card" data-model={entry.id} data-state={state} onKeyDown={onKey}>
      <header>
        <div className="model-card-title">
          <strong data-testid="local-name">{entry.name}</strong>
          <code>{entry.repo}</code>
        </div>
        <span className={`pill state-${state}`} data-testid="local-state">{t(STATE_LABEL[state])}</span>
        <CardMenu
          verified={verified}
          running={running}
          onSetDefault={onSetDefault}
          onOpenFolder={onOpenFolder}
          onLogs={onDetails}
          onDelete={onDelete}
        />
      </header>
      <div className="model-card-meta" data-testid="local-facts">
        <span>{quant?.name ?? '—'}</span>
        <span>{sizeText(quant?.size_bytes)}</span>
        <span>
          {contextText(context)} {t('contextShort')}
        </span>
      </div>
      <p className="test-line" data-testid="local-capabilities">{capabilityLine(entry.capabilities, t)}</p>
      <p className={state === 'incompatible' ? 'card-hint' : 'test-line'} data-testid="local-memory">
        {state === 'incompatible' ? t('memoryWarning') : `${t('compatible')} · ~${sizeText(entry.compatible_min_memory_bytes)}`}
      </p>
      <footer>
        <button type="button" data-testid="local-details" onClick={onDetails}>
          {t('details')}
        </button>
        {running ? (
          <button type="button" data-testid="local-stop" onClick={onStop}>
            <Square size={12} /> {t('stopModel')}
          </button>
        ) : verified ? (
          <button type="button" data-testid="local-run" onClick={onRun}>
            <Play size={12} /> {t('runModel')}
          </button>
        ) : (
          <button type="button" data-testid="local-install" disabled={state === 'downloading'} onClick={onInstall}>
            <Download size={12} /> {t('installModel')}
          </button>
        )}
      </footer>
    </article>
  );
}

interface MenuProps {
  verified: boolean;
  running: boolean;
  onSetDefault(): void;
  onOpenFolder(): void;
  onLogs(): void;
  onDelete(): void;
}

/** The card's menu: closes on a click outside or Escape; arrows, Home and End move the focus. */
function CardMenu({ verified, running, onSetDefault, onOpenFolder, onLogs, onDelete }: MenuProps) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onDown);
    list.current?.querySelector<HTMLButtonElement>('button')?.focus();
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, confirming]);

  const close = () => {
    setOpen(false);
    setConfirming(false);
  };
  const choose = (work: () => void) => () => {
    close();
    work();
  };
  const onKey = (e: ReactKeyboardEvent) => {
    const items = Array.from(list.current?.querySelectorAll<HTMLButtonElement>('button') ?? []);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const move = (i: number) => items[(i + items.length) % items.length]?.focus();
    if (e.key === 'Escape') close();
    else if (e.key === 'ArrowDown') move(at + 1);
    else if (e.key === 'ArrowUp') move(at - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(items.length - 1);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div className="local-menu" ref={box} onKeyDown={onKey}>
      <button type="button" className="icon" aria-label={t('moreActions')} aria-haspopup="menu" aria-expanded={open} data-testid="local-menu" onClick={() => (open ? close() : setOpen(true))}>
        <MoreHorizontal size={16} />
      </button>
      {open && (
        <div className="local-menu-list" role="menu" ref={list} data-testid="local-menu-list">
          {confirming ? (
            <>
              <p>{t('confirmDeleteModelFiles')}</p>
              <button type="button" role="menuitem" className="danger" data-testid="local-delete-confirm" onClick={choose(onDelete)}>
                {t('deleteModel')}
              </button>
              <button type="button" role="menuitem" onClick={() => setConfirming(false)}>
                {t('cancel')}
              </button>
            </>
          ) : (
            <>
              {verified && !running && (
                <button type="button" role="menuitem" data-testid="local-set-default" onClick={choose(onSetDefault)}>
                  {t('setDefault')}
                </button>
              )}
              {verified && (
                <button type="button" role="menuitem" data-testid="local-open-folder" onClick={choose(onOpenFolder)}>
                  {t('openModelFolder')}
                </button>
              )}
              <button type="button" role="menuitem" data-testid="local-logs" onClick={choose(onLogs)}>
                {t('logs')}
              </button>
              {verified && (
                <button type="button" role="menuitem" className="danger" data-testid="local-delete" onClick={() => setConfirming(true)}>
                  {t('deleteModel')}
                </button>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}

interface ActivityProps {
  catalog: CatalogEntry[];
  installedList: InstalledModel[];
  progress: LocalProgress;
  onRetry(entry: CatalogEntry): void;
  onCancel(): void;
}

function ActivitySection({ catalog, installedList, progress, onRetry, onCancel }: ActivityProps) {
  const { t } = useLanguage();
  const p = progress.download;
  const firstInstalled = installedList.find((r) => isInstalled(r));
  if (!p && !firstInstalled) return null;
  const nameOf = (id: string | null | undefined) => catalog.find((e) => e.id === id)?.name ?? id ?? '';
  if (!p) {
    return (
      <section className="local-activity" data-testid="local-activity">
        <strong>{nameOf(firstInstalled!.model_id)}</strong>
        <span className="muted">{t('manifestVerified')}</span>
      </section>
    );
  }
  const failed = FAILED_STATUSES.includes(p.status);
  const active = ACTIVE_STATUSES.includes(p.status);
  const entry = catalog.find((e) => e.id === p.model_id);
  const line =
    progressError(p, t) ||
    `${p.phase || t('downloadPhase')} · ${p.percentage === null || p.percentage === undefined ? t('queued') : `${Math.round(p.percentage)}%`}`;
  return (
    <section className="local-activity" data-testid="local-activity" data-status={p.status}>
      {failed ? (
        <AlertCircle size={16} className="test-failed" />
      ) : active ? (
        <Loader2 size={16} className="spin" />
      ) : (
        <CheckCircle2 size={16} className="test-success" />
      )}
      <strong>{nameOf(p.model_id)}</strong>
      <span className={`local-activity-line ${failed ? 'test-failed' : 'muted'}`} data-testid="local-activity-line" title={p.error ?? undefined}>
        {line}
      </span>
      <div className="bar">
        <div style={{ width: `${clampPercent(p.percentage)}%` }} />
      </div>
      <span className="local-activity-actions">
        {failed && entry && (
          <button type="button" className="secondary" data-testid="local-retry" onClick={() => onRetry(entry)}>
            {t('retry')}
          </button>
        )}
        {active && (
          <button type="button" className="secondary" data-testid="local-cancel" onClick={onCancel}>
            {t('cancel')}
          </button>
        )}
        <button type="button" className="secondary" data-testid="local-dismiss" onClick={() => progress.setDownload(null)}>
          {t('dismiss')}
        </button>
      </span>
    </section>
  );
}

function HubResults({ search }: { search: string }) {
  const { t, language } = useLanguage();
  const browse = useHubBrowse(search, true);
  const number = new Intl.NumberFormat(language);
  if (browse.isPending) return <p className="muted" data-testid="hub-loading">{t('searchingHub')}</p>;
  if (browse.isError) {
    return (
      <div className="models-empty" data-testid="hub-error">
        <strong>{t('unableBrowseHub')}</strong>
        <span>{t('hubNetworkRetry')}</span>
        {/* Runs the search again; reloading the whole page would drop unsaved editor tabs. */}
        <button type="button" className="secondary" data-testid="hub-retry" onClick={() => void browse.refetch()}>
          {t('retry')}
        </button>
      </div>
    );
  }
  if (browse.data.length === 0) {
    return (
      <div className="models-empty" data-testid="hub-empty">
        <strong>{t('noRepositoriesFound')}</strong>
        <span>{t('broaderModelSearch')}</span>
      </div>
    );
  }
  return (
    <div className="model-grid">
      {browse.data.map((r) => (
        <article className="model-card" key={r.repo_id} data-testid="hub-result">
          <header>
            <div className="model-card-title">
              <strong>{r.name}</strong>
              <code>{r.repo_id}</code>
            </div>
            <span className="pill">{r.gated ? t('gated') : t('public')}</span>
          </header>
          <div className="model-card-meta" data-testid="hub-numbers">
            <span>
              <Download size={12} /> {number.format(r.downloads ?? 0)}
            </span>
            <span>♥ {number.format(r.likes ?? 0)}</span>
            <span>
              {t('ggufFileCount', { count: r.quantizations.length })}
            </span>
            <span>
              {t('fileCount', { count: r.files.length })}
            </span>
          </div>
          <p className="test-line">{r.quantizations.slice(0, 3).join(' · ')}</p>
          <footer>
            {/* Hub results are for looking around: nothing can be inspected or installed from here yet. */}
            <button type="button" disabled data-testid="hub-inspect">
              {t('inspect')}
            </button>
          </footer>
        </article>
      ))}
    </div>
  );
}
