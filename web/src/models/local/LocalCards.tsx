// The local tab's cards: the runtime card (install, update, cancel, free space, the model folder
// and its move) and a model's card with its menu. Layout only: the states and actions come in.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { Download, MoreHorizontal, Play, Square } from 'lucide-react';
import { useLanguage } from '../../i18n';
import { usePressOutside } from '../../lib/dismiss';
import { type LocalProgress } from './data';
import { STATE_LABEL, capabilityLine, clampPercent, contextText, isInstalled, sizeText, type CatalogEntry, type InstalledModel, type ModelState } from './logic';
import { NO_DIRECTORY, type LocalTabState } from './useLocalTab';

/** The runtime card reads the tab's state and acts through it. */
export function RuntimeCard({ local, progress }: { local: LocalTabState; progress: LocalProgress }) {
  const { runtime, hardware, storage, installedCount } = local;
  const { installRuntime: onInstall, cancelRuntime: onCancel, pickStorage: onChangeLocation, openFolder: onOpenFolder } = local;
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
  /** The download server cannot be reached: nothing can be downloaded now. */
  downloadBlocked?: boolean;
  onDetails(): void;
  onInstall(): void;
  onRun(): void;
  onStop(): void;
  onSetDefault(): void;
  onOpenFolder(): void;
  onDelete(): void;
}

export function LocalCard(card: CardProps) {
  const { entry, state, installed, downloadBlocked = false, onDetails, onInstall, onRun, onStop, onOpenFolder } = card;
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
        <CardMenu verified={verified} running={running} card={card} />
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
          // Nothing can be downloaded while the download server cannot be reached: the bar above says so and offers to check again.
          <button type="button" data-testid="local-install" disabled={state === 'downloading' || downloadBlocked} title={downloadBlocked ? t('hubUnreachableNotice') : undefined} onClick={onInstall}>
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
  /** The card the menu acts for: its details show the logs. */
  card: CardProps;
}

/** The card's menu: closes on a click outside or Escape; arrows, Home and End move the focus. */
function CardMenu({ verified, running, card }: MenuProps) {
  const { onSetDefault, onOpenFolder, onDetails: onLogs, onDelete } = card;
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  usePressOutside(open, () => close(), () => [box.current]);
  useEffect(() => {
    if (open) list.current?.querySelector<HTMLButtonElement>('button')?.focus();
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

