// The models page's local tab: the runtime bar and card (install, update, cancel, free space, the
// model folder and its move), the recommended and installed models with their menus, the hub
// search, the download activity and the error bar. The queries and the tracked progress belong
// to the page (they live on while the cloud tab is shown); this view only reads and acts.
import { useEffect, useState } from 'react';
import { AlertCircle, CheckCircle2, Copy, Download, Loader2, X } from 'lucide-react';
import { useLanguage } from '../../i18n';
import { getUiStore } from '../../state/store';
import { ConfirmDialog } from '../../ui/ConfirmDialog';
import { useHubBrowse, type LocalProgress } from './data';
import { LocalDetailDialog } from './LocalDetailDialog';
import { LocalCard, RuntimeCard } from './LocalCards';
import { useLocalTab, type LocalSubTab, type LocalTabInput } from './useLocalTab';
import { ACTIVE_STATUSES, FAILED_STATUSES, clampPercent, isInstalled, progressError, type CatalogEntry, type InstalledModel } from './logic';
import { TabButton } from '../../ui/ChoiceButton';

export { DEFAULT_LOCAL_KEY, type LocalSubTab } from './useLocalTab';

interface Props {
  search: string;
  subTab: LocalSubTab;
  onSubTab(tab: LocalSubTab): void;
  runtimeShown: boolean;
  onRuntimeShown(shown: boolean): void;
  queries: LocalTabInput['queries'];
  progress: LocalProgress;
}

export function LocalTab({ search, subTab, onSubTab, runtimeShown, onRuntimeShown, queries, progress }: Props) {
  const { t } = useLanguage();
  const local = useLocalTab({ search, subTab, queries, progress });
  const { error, setError, detail, setDetail, moveTarget, setMoveTarget, catalog, installedList, installedById, runtime, installedCount } = local;
  const { stateOf, install, cancelDownload, run, stop, remove, setDefault, openFolder, moveStorage, loading, visible } = local;

  return (
    <div className="local-tab" data-testid="local-tab">
      {error && (
        <ErrorBar text={error} onDismiss={() => setError(null)} />
      )}
      {runtimeShown ? (
        <RuntimeCard local={local} progress={progress} />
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
      {local.hub === 'unreachable' && (
        <div className="models-info" role="status" data-testid="hub-unreachable">
          <span>{t('hubUnreachableNotice')}</span>
          <button type="button" className="secondary" data-testid="hub-check" disabled={local.checkingHub} onClick={local.checkHub}>
            {t('retry')}
          </button>
        </div>
      )}
      <div className="segmented local-subtabs" role="tablist">
        {(['recommended', 'installed', 'browse'] as const).map((tab) => (
          <TabButton key={tab} selected={subTab === tab} data-testid={`local-subtab-${tab}`} onSelect={() => onSubTab(tab)}>
            {tab === 'recommended' ? t('recommended') : tab === 'installed' ? t('installedModel') : t('browseModels')}
            {tab === 'installed' && <span className="count">{installedCount}</span>}
          </TabButton>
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
              downloadBlocked={local.hub === 'unreachable'}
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
        downloadBlocked={local.hub === 'unreachable'}
        onRetry={(entry) => install(entry)}
        onCancel={cancelDownload}
      />
      {detail && (
        <LocalDetailDialog
          entry={detail}
          installed={isInstalled(installedById.get(detail.id))}
          downloadBlocked={local.hub === 'unreachable'}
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

interface ActivityProps {
  catalog: CatalogEntry[];
  installedList: InstalledModel[];
  progress: LocalProgress;
  /** The download server cannot be reached: a download cannot be tried again now. */
  downloadBlocked: boolean;
  onRetry(entry: CatalogEntry): void;
  onCancel(): void;
}

function ActivitySection({ catalog, installedList, progress, downloadBlocked, onRetry, onCancel }: ActivityProps) {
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
    progressError(p) ||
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
          <button type="button" className="secondary" data-testid="local-retry" disabled={downloadBlocked} title={downloadBlocked ? t('hubUnreachableNotice') : undefined} onClick={() => onRetry(entry)}>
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
