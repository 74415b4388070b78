// The changes view of the source control page: toolbar with branch, pull and push, the staged,
// changed and untracked groups, history, the commit box and the diff pane of the selected row.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, ChevronDown, ChevronRight, GitBranch, Minus, Plus, RefreshCw, Undo2 } from 'lucide-react';
import type { DiffHunk, GitFileStatus } from '../bridge/records';
import { useLanguage } from '../i18n';
import { describeFailure, errorSentence, type Failure } from '../i18n/errors';
import { FailureNote } from '../ui/FailureNote';
import { useDismiss } from '../lib/dismiss';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { loadRepository, scmApi, type BranchRecord, type GitStatus, type LogEntry } from './api';
import { DiffHunks } from './DiffView';
import {
  FILE_STEP,
  GROUP_ORDER,
  cutHunks,
  groupFiles,
  letterClass,
  letterNameKey,
  lettersShown,
  limitGroups,
  splitPath,
  statusLetter,
  type GroupId,
} from './logic';
import { relativeText } from './relative';

const GROUP_TEXTS: Record<GroupId, { title: string; action: string; bulk: string }> = {
  staged: { title: 'stagedChanges', action: 'unstage', bulk: 'scmUnstageAll' },
  changes: { title: 'changes', action: 'stage', bulk: 'scmStageAll' },
  untracked: { title: 'untracked', action: 'stage', bulk: 'scmStageAll' },
};

interface Selection {
  path: string;
  origPath: string | null;
  group: GroupId;
}

interface DiffState {
  loading: boolean;
  hunks: DiffHunk[];
  cut: boolean;
  truncated: boolean;
}

const NO_DIFF: DiffState = { loading: false, hunks: [], cut: false, truncated: false };

export function ChangesView({ folder }: { folder: string }) {
  const { t } = useLanguage();
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [branches, setBranches] = useState<BranchRecord[]>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [changeError, setChangeError] = useState<Failure | null>(null);
  const [limit, setLimit] = useState(FILE_STEP);
  const [selected, setSelected] = useState<Selection | null>(null);
  const [diff, setDiff] = useState<DiffState>(NO_DIFF);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [branchMenu, setBranchMenu] = useState(false);
  const [message, setMessage] = useState('');
  const [confirmPath, setConfirmPath] = useState<string | null>(null);
  const generation = useRef(0);
  const branchRef = useRef<HTMLDivElement>(null);
  useDismiss(branchMenu, () => setBranchMenu(false), () => [branchRef.current]);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const r = await loadRepository(folder, 50);
      if (mine !== generation.current) return;
      setStatus(r.status);
      setBranches(r.branches);
      setLog(r.log);
      setLoadError(null);
      setSelected((s) => (s && r.status.files.some((f) => f.path === s.path) ? s : null));
    } catch (error) {
      if (mine !== generation.current) return;
      setStatus(null);
      setBranches([]);
      setLog([]);
      setSelected(null);
      setLoadError(errorSentence(error));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, [folder]);

  // A new folder starts from nothing.
  useEffect(() => {
    setStatus(null);
    setBranches([]);
    setLog([]);
    setLoadError(null);
    setChangeError(null);
    setSelected(null);
    setDiff(NO_DIFF);
    setLimit(FILE_STEP);
    setMessage('');
    void load();
  }, [folder, load]);

  // The diff of the selected row, staged or not as its group says.
  useEffect(() => {
    if (!selected) {
      setDiff(NO_DIFF);
      return;
    }
    let live = true;
    setDiff({ ...NO_DIFF, loading: true });
    scmApi
      .diff(folder, { staged: selected.group === 'staged', file: selected.path, origFile: selected.origPath })
      .then((reply) => {
        if (!live) return;
        const { hunks, cut } = cutHunks(reply.hunks ?? []);
        setDiff({ loading: false, hunks, cut, truncated: reply.truncated === true });
      })
      .catch((error: unknown) => {
        if (!live) return;
        setDiff(NO_DIFF);
        setChangeError(describeFailure(error, 'gitDiffFailed'));
      });
    return () => {
      live = false;
    };
  }, [folder, selected, status]);

  // `failedKey` says, in the interface's language, which action failed; git's own words follow.
  const change = async (run: () => Promise<unknown>, failedKey = 'gitActionFailed') => {
    setBusy(true);
    try {
      await run();
      setChangeError(null);
    } catch (error) {
      setChangeError(describeFailure(error, failedKey));
    } finally {
      setBusy(false);
      await load();
    }
  };

  if (loadError && !status) {
    const notRepo = /not a git repository/i.test(loadError);
    return (
      <div className="scm-error" data-testid="scm-load-error">
        <p className="scm-error-title">{t(notRepo ? 'scmNotGitRepository' : 'gitUnavailable')}</p>
        <p className="scm-error-text">{loadError}</p>
        <button type="button" className="ws-button" data-testid="scm-refresh" onClick={() => void load()}>
          <RefreshCw size={14} />
          {t('refresh')}
        </button>
      </div>
    );
  }

  const files = status?.files ?? [];
  const groups = groupFiles(files);
  const { shown, hidden } = limitGroups(groups, limit);
  const stagedCount = groups.staged.length;
  const canCommit = message.trim() !== '' && stagedCount > 0 && !busy;
  const commit = () => {
    if (!canCommit) return;
    const text = message.trim();
    void change(async () => {
      await scmApi.commit(folder, text);
      setMessage('');
    }, 'gitCommitFailed');
  };

  return (
    <div className="scm-changes" data-testid="scm-changes">
      <div className="scm-left">
        <div className="scm-toolbar">
          <div className="scm-branch-anchor" ref={branchRef}>
            <button
              type="button"
              className="scm-branch"
              data-testid="scm-branch"
              title={folder}
              aria-haspopup="menu"
              aria-expanded={branchMenu}
              onClick={() => setBranchMenu((o) => !o)}
            >
              <GitBranch size={14} />
              <span>{status?.branch || '—'}</span>
              <ChevronDown size={13} />
            </button>
            {branchMenu && (
              <div className="ws-menu scm-branch-menu" role="menu" data-testid="scm-branch-menu">
                {branches.length === 0 && <div className="scm-muted">{t('noBranches')}</div>}
                {branches.map((b) => (
                  <button
                    type="button"
                    role="menuitem"
                    key={b.name}
                    className="ws-menu-row"
                    disabled={b.current === true || busy}
                    data-testid="scm-branch-item"
                    onClick={() => {
                      setBranchMenu(false);
                      void change(() => scmApi.checkout(folder, b.name), 'gitCheckoutFailed');
                    }}
                  >
                    <span className="scm-branch-name">{b.name}</span>
                    <span className="scm-sha">{(b as { sha?: string }).sha?.slice(0, 7) ?? ''}</span>
                    {b.current && <Check size={13} />}
                  </button>
                ))}
              </div>
            )}
          </div>
          <span className="scm-sha" data-testid="scm-head-sha">
            {status?.sha ? status.sha.slice(0, 7) : '—'}
          </span>
          <span className="scm-spacer" />
          <button type="button" className="ws-button" disabled={busy || loading} data-testid="scm-pull" onClick={() => void change(() => scmApi.pull(folder), 'gitPullFailed')}>
            {t('pull')}
          </button>
          <button type="button" className="ws-button" disabled={busy || loading} data-testid="scm-push" onClick={() => void change(() => scmApi.push(folder), 'gitPushFailed')}>
            {t('push')}
          </button>
          <button type="button" className="icon" aria-label={t('refresh')} title={t('refresh')} data-testid="scm-refresh" onClick={() => void load()}>
            <RefreshCw size={14} className={loading ? 'scm-spinning' : undefined} />
          </button>
        </div>
        {changeError && (
          <div className="scm-alert" data-testid="scm-change-error">
            <FailureNote failure={changeError} />
          </div>
        )}
        <div className="scm-groups" data-testid="scm-groups">
          {status && files.length === 0 && (
            <div className="scm-clean" data-testid="scm-clean">
              <strong>{t('noChangesShort')}</strong>
              <span>{t('workingTreeClean')}</span>
            </div>
          )}
          {GROUP_ORDER.filter((id) => groups[id].length > 0).map((id) => {
            const texts = GROUP_TEXTS[id];
            const all = groups[id].map((f) => f.path);
            const bulk = () => void change(() => (id === 'staged' ? scmApi.unstage(folder, all) : scmApi.stage(folder, all)));
            return (
              <section className="scm-group" key={id} data-testid={`scm-group-${id}`}>
                <header className="scm-group-head">
                  <span>{t(texts.title)}</span>
                  <span className="scm-count">{groups[id].length}</span>
                  <span className="scm-spacer" />
                  <button type="button" className="link" disabled={busy} data-testid={`scm-bulk-${id}`} onClick={bulk}>
                    {t(texts.bulk)}
                  </button>
                </header>
                {shown[id].map((f) => (
                  <FileRow
                    key={`${id}:${f.path}`}
                    file={f}
                    group={id}
                    busy={busy}
                    active={selected?.path === f.path && selected.group === id}
                    onSelect={() => setSelected({ path: f.path, origPath: f.orig_path, group: id })}
                    onToggle={() => void change(() => (id === 'staged' ? scmApi.unstage(folder, [f.path]) : scmApi.stage(folder, [f.path])))}
                    onDiscard={id === 'changes' ? () => setConfirmPath(f.path) : undefined}
                  />
                ))}
              </section>
            );
          })}
          {files.length > 0 && (
            <div className="scm-legend" data-testid="scm-legend">
              {lettersShown(GROUP_ORDER.flatMap((id) => shown[id].map((f) => statusLetter(f, id)))).map(({ letter, kind }) => (
                <span key={kind}>
                  <span className={`scm-letter scm-letter-${kind}`}>{letter}</span> {t(letterNameKey(kind))}
                </span>
              ))}
            </div>
          )}
          {hidden > 0 && (
            <button type="button" className="ws-button scm-more" data-testid="scm-show-more" onClick={() => setLimit((l) => l + FILE_STEP)}>
              {t('showMoreResults')} · {Math.min(hidden, FILE_STEP)}
            </button>
          )}
        </div>
        <div className="scm-history">
          <button type="button" className="scm-history-toggle" aria-expanded={historyOpen} data-testid="scm-history-toggle" onClick={() => setHistoryOpen((o) => !o)}>
            {historyOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
            <span>{t('history')}</span>
            <span className="scm-count">{log.length}</span>
          </button>
          {historyOpen && (
            <ul className="scm-log" data-testid="scm-log">
              {log.length === 0 && <li className="scm-muted">{t('noCommits')}</li>}
              {log.map((c) => (
                <li key={c.sha} data-testid="scm-log-entry">
                  <span className="scm-commit-message">{c.message}</span>
                  <span className="scm-commit-meta">
                    <span className="scm-sha">{c.short_sha}</span> · {c.author} · {relativeText(c.timestamp * 1000)}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="scm-commit-box">
          <textarea
            rows={3}
            value={message}
            placeholder={t('commitMessage')}
            aria-label={t('commitMessage')}
            data-testid="scm-commit-message"
            onChange={(e) => setMessage(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                commit();
              }
            }}
          />
          <div className="scm-commit-row">
            <span className="scm-muted" data-testid="scm-staged-count">
              {t('scmStagedCount', { count: stagedCount })}
            </span>
            <button type="button" className="primary" disabled={!canCommit} data-testid="scm-commit" onClick={commit}>
              {t('commit')}
            </button>
          </div>
        </div>
      </div>
      <div className="scm-diff-pane" data-testid="scm-diff-pane">
        <header className="scm-diff-title" data-testid="scm-diff-title">
          {selected?.path ?? t('noChangesShort')}
        </header>
        {diff.loading ? (
          <div className="frame-empty">{t('loadingDiff')}</div>
        ) : !selected || diff.hunks.length === 0 ? (
          <div className="frame-empty">{t('diffEmptyDescription')}</div>
        ) : (
          <>
            {diff.cut ? (
              <div className="scm-notice" data-testid="scm-diff-notice">
                {t('scmDiffLineTruncated')}
              </div>
            ) : diff.truncated ? (
              <div className="scm-notice" data-testid="scm-diff-notice">
                {t('diffTruncated')}
              </div>
            ) : null}
            <DiffHunks hunks={diff.hunks} />
          </>
        )}
      </div>
      {confirmPath && (
        <ConfirmDialog
          text={t('scmDiscardConfirm', { path: confirmPath })}
          confirmLabel={t('discard')}
          onCancel={() => setConfirmPath(null)}
          onConfirm={() => {
            const path = confirmPath;
            setConfirmPath(null);
            void change(() => scmApi.discard(folder, [path]));
          }}
        />
      )}
    </div>
  );
}

function FileRow({
  file,
  group,
  busy,
  active,
  onSelect,
  onToggle,
  onDiscard,
}: {
  file: GitFileStatus;
  group: GroupId;
  busy: boolean;
  active: boolean;
  onSelect(): void;
  onToggle(): void;
  onDiscard?: () => void;
}) {
  const { t } = useLanguage();
  const letter = statusLetter(file, group);
  const { name, folder } = splitPath(file.path);
  return (
    <div className={`scm-row${active ? ' active' : ''}`} data-testid="scm-row" data-path={file.path} data-group={group}>
      <button type="button" className="scm-row-main" onClick={onSelect}>
        <span className={`scm-letter scm-letter-${letterClass(letter)}`} data-testid="scm-letter" title={t(letterNameKey(letterClass(letter)))}>
          {letter}
        </span>
        <span className="scm-name">{name}</span>
        <span className="scm-folder">{folder}</span>
      </button>
      {onDiscard && (
        <button type="button" className="icon" disabled={busy} aria-label={t('discard')} title={t('discard')} data-testid="scm-row-discard" onClick={onDiscard}>
          <Undo2 size={13} />
        </button>
      )}
      <button
        type="button"
        className="icon"
        disabled={busy}
        aria-label={t(group === 'staged' ? 'unstage' : 'stage')}
        title={t(group === 'staged' ? 'unstage' : 'stage')}
        data-testid="scm-row-toggle"
        onClick={onToggle}
      >
        {group === 'staged' ? <Minus size={13} /> : <Plus size={13} />}
      </button>
    </div>
  );
}
