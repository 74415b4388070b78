// The changes view of the source control page: toolbar with branch, pull and push, the staged,
// changed and untracked groups, history, the commit box and the diff pane of the selected row.
// The repository's state and the actions live in useChanges; the parts here only lay them out.
import { useRef, useState } from 'react';
import { Check, ChevronDown, ChevronRight, GitBranch, Minus, Plus, RefreshCw, Undo2 } from 'lucide-react';
import type { GitFileStatus } from '../bridge/records';
import { useLanguage } from '../i18n';
import { FailureNote } from '../ui/FailureNote';
import { useDismiss } from '../lib/dismiss';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { DiffHunks } from './DiffView';
import { RepositoryNotice } from './RepositoryNotice';
import { FILE_STEP, GROUP_ORDER, letterClass, letterNameKey, lettersShown, splitPath, statusLetter, type GroupId } from './logic';
import { relativeText } from './relative';
import { useChanges, type Changes } from './useChanges';

const GROUP_TEXTS: Record<GroupId, { title: string; action: string; bulk: string }> = {
  staged: { title: 'stagedChanges', action: 'unstage', bulk: 'scmUnstageAll' },
  changes: { title: 'changes', action: 'stage', bulk: 'scmStageAll' },
  untracked: { title: 'untracked', action: 'stage', bulk: 'scmStageAll' },
};

export function ChangesView({ folder }: { folder: string }) {
  const { t } = useLanguage();
  const changes = useChanges(folder);
  const { status, loadError } = changes;

  if (loadError && !status) return <RepositoryNotice error={loadError} onRefresh={changes.reload} testId="scm-load-error" />;

  return (
    <div className="scm-changes" data-testid="scm-changes">
      <div className="scm-left">
        <ChangesToolbar changes={changes} folder={folder} />
        {changes.changeError && (
          <div className="scm-alert" data-testid="scm-change-error">
            <FailureNote failure={changes.changeError} />
          </div>
        )}
        <ChangeGroups changes={changes} />
        <HistoryList changes={changes} />
        <CommitBox changes={changes} />
      </div>
      <DiffPane changes={changes} />
      {changes.confirmPath && (
        <ConfirmDialog
          text={t('scmDiscardConfirm', { path: changes.confirmPath })}
          confirmLabel={t('discard')}
          onCancel={() => changes.setConfirmPath(null)}
          onConfirm={changes.discard}
        />
      )}
    </div>
  );
}

function ChangesToolbar({ changes, folder }: { changes: Changes; folder: string }) {
  const { t } = useLanguage();
  const { status, branches, busy, loading } = changes;
  const [branchMenu, setBranchMenu] = useState(false);
  const branchRef = useRef<HTMLDivElement>(null);
  useDismiss(branchMenu, () => setBranchMenu(false), () => [branchRef.current]);
  return (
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
                  changes.checkout(b.name);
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
      <button type="button" className="ws-button" disabled={busy || loading} data-testid="scm-pull" onClick={changes.pull}>
        {t('pull')}
      </button>
      <button type="button" className="ws-button" disabled={busy || loading} data-testid="scm-push" onClick={changes.push}>
        {t('push')}
      </button>
      <button type="button" className="icon" aria-label={t('refresh')} title={t('refresh')} data-testid="scm-refresh" onClick={changes.reload}>
        <RefreshCw size={14} className={loading ? 'scm-spinning' : undefined} />
      </button>
    </div>
  );
}

function ChangeGroups({ changes }: { changes: Changes }) {
  const { t } = useLanguage();
  const { status, files, groups, shown, hidden, busy, selected } = changes;
  return (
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
        return (
          <section className="scm-group" key={id} data-testid={`scm-group-${id}`}>
            <header className="scm-group-head">
              <span>{t(texts.title)}</span>
              <span className="scm-count">{groups[id].length}</span>
              <span className="scm-spacer" />
              <button type="button" className="link" disabled={busy} data-testid={`scm-bulk-${id}`} onClick={() => changes.toggle(id, all)}>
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
                onSelect={() => changes.select({ path: f.path, origPath: f.orig_path, group: id })}
                onToggle={() => changes.toggle(id, [f.path])}
                onDiscard={id === 'changes' ? () => changes.setConfirmPath(f.path) : undefined}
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
        <button type="button" className="ws-button scm-more" data-testid="scm-show-more" onClick={changes.showMore}>
          {t('showMoreResults')} · {Math.min(hidden, FILE_STEP)}
        </button>
      )}
    </div>
  );
}

function HistoryList({ changes }: { changes: Changes }) {
  const { t } = useLanguage();
  const { log } = changes;
  const [historyOpen, setHistoryOpen] = useState(false);
  return (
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
  );
}

function CommitBox({ changes }: { changes: Changes }) {
  const { t } = useLanguage();
  return (
    <div className="scm-commit-box">
      <textarea
        rows={3}
        value={changes.message}
        placeholder={t('commitMessage')}
        aria-label={t('commitMessage')}
        data-testid="scm-commit-message"
        onChange={(e) => changes.setMessage(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            changes.commit();
          }
        }}
      />
      <div className="scm-commit-row">
        <span className="scm-muted" data-testid="scm-staged-count">
          {t('scmStagedCount', { count: changes.stagedCount })}
        </span>
        <button type="button" className="primary" disabled={!changes.canCommit} data-testid="scm-commit" onClick={changes.commit}>
          {t('commit')}
        </button>
      </div>
    </div>
  );
}

function DiffPane({ changes }: { changes: Changes }) {
  const { t } = useLanguage();
  const { selected, diff } = changes;
  return (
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
