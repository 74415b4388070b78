// The inspector's git tab: branch, a checkpoint commit of everything, and the changes, branches
// and history of the workspace folder's repository in a compact form.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { Check, FileMinus, FilePen, FilePlus, Flag, Minus, Plus, RefreshCw } from 'lucide-react';
import type { GitFileStatus } from '../bridge/records';
import { translate, useLanguage } from '../i18n';
import { useDismiss } from '../lib/dismiss';
import { getUiStore, useUi } from '../state/store';
import { copyText, openFileInEditor } from '../editor/FileTree';
import { relativePath } from '../workspace/fileTree';
import { loadRepository, scmApi, type BranchRecord, type GitStatus, type LogEntry } from './api';
import { fullPath, splitPath } from './logic';
import './scm.css';

type View = 'changes' | 'branches' | 'history';
const CHECK_MS = 1500;

const failed = () => getUiStore().getState().notify('error', translate('failed'));

export function InspectorGit() {
  const folder = useUi((s) => s.workspacePath);
  if (!folder) return null;
  return <GitPanel key={folder} folder={folder} />;
}

function GitPanel({ folder }: { folder: string }) {
  const { t, language } = useLanguage();
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [branches, setBranches] = useState<Array<BranchRecord & { sha?: string }>>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [view, setView] = useState<View>('changes');
  const [checked, setChecked] = useState(false);
  const [message, setMessage] = useState('');
  const [committing, setCommitting] = useState(false);
  const [menu, setMenu] = useState<{ file: GitFileStatus; x: number; y: number } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  useDismiss(menu !== null, () => setMenu(null), () => [menuRef.current]);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = await loadRepository(folder, 30);
      setStatus(r.status);
      setBranches(r.branches);
      setLog(r.log);
    } catch {
      setStatus(null);
    } finally {
      setLoading(false);
    }
  }, [folder]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (!checked) return;
    const id = setTimeout(() => setChecked(false), CHECK_MS);
    return () => clearTimeout(id);
  }, [checked]);

  const files = status?.files ?? [];
  const root = status?.root || folder;
  const run = async (action: () => Promise<unknown>) => {
    try {
      await action();
      await load();
    } catch {
      failed();
    }
  };
  // Everything of the status in one stage, then a commit named in the current language.
  const checkpoint = () =>
    void run(async () => {
      await scmApi.stage(folder, files.map((f) => f.path));
      await scmApi.commit(folder, translate('toolGitCheckpoint'));
      setChecked(true);
    });
  const toggle = (f: GitFileStatus) => void run(() => (f.staged ? scmApi.unstage(folder, [f.path]) : scmApi.stage(folder, [f.path])));
  const discard = (f: GitFileStatus) => {
    if (!window.confirm(translate('confirmGitAction'))) return;
    void run(() => scmApi.discard(folder, [f.path]));
  };
  // The message goes as typed: blanks and all.
  const commit = async () => {
    setCommitting(true);
    try {
      await scmApi.commit(folder, message);
      setMessage('');
      await load();
    } catch {
      failed();
    } finally {
      setCommitting(false);
    }
  };

  const groups: Array<[string, GitFileStatus[]]> = [
    ['stagedChanges', files.filter((f) => f.staged)],
    ['changes', files.filter((f) => !f.staged && !f.untracked)],
    ['untracked', files.filter((f) => !f.staged && f.untracked)],
  ];
  const current = branches.find((b) => b.current)?.name ?? status?.branch ?? '';

  return (
    <div className="scm-inspector-git" data-testid="inspector-git">
      <div className="scm-toolbar">
        <strong>Git</strong>
        <span className="scm-muted scm-branch-name" data-testid="inspector-git-branch">
          {current}
        </span>
        <span className="scm-spacer" />
        <button type="button" className="icon" disabled={files.length === 0} aria-label={t('toolGitCheckpoint')} title={t('toolGitCheckpoint')} data-testid="inspector-git-checkpoint" onClick={checkpoint}>
          {checked ? <Check size={14} /> : <Flag size={14} />}
        </button>
        <button type="button" className="icon" aria-label={t('refresh')} title={t('refresh')} data-testid="inspector-git-refresh" onClick={() => void load()}>
          <RefreshCw size={14} className={loading ? 'scm-spinning' : undefined} />
        </button>
      </div>
      <div className="scm-switch scm-inspector-views" role="tablist">
        {(['changes', 'branches', 'history'] as const).map((id) => (
          <button type="button" role="tab" key={id} aria-selected={view === id} className={view === id ? 'active' : ''} data-testid={`inspector-git-view-${id}`} onClick={() => setView(id)}>
            {t(id)}
          </button>
        ))}
      </div>
      <div className="scm-inspector-scroll">
        {view === 'changes' && (
          <>
            {files.length === 0 && <div className="scm-muted scm-pad">{t('noChangesShort')}</div>}
            {groups
              .filter(([, list]) => list.length > 0)
              .map(([title, list]) => (
                <section className="scm-group" key={title} data-testid={`inspector-git-group-${title}`}>
                  <header className="scm-group-head">
                    <span>{t(title)}</span>
                    <span className="scm-count">{list.length}</span>
                  </header>
                  {list.map((f) => (
                    <GitRow
                      key={f.path}
                      file={f}
                      onToggle={() => toggle(f)}
                      onMenu={(e) => {
                        e.preventDefault();
                        setMenu({ file: f, x: e.clientX, y: e.clientY });
                      }}
                    />
                  ))}
                </section>
              ))}
            <div className="scm-commit-box">
              <textarea rows={2} value={message} placeholder={t('commitMessage')} aria-label={t('commitMessage')} data-testid="inspector-git-message" onChange={(e) => setMessage(e.target.value)} />
              <button type="button" className="primary" disabled={message.trim() === '' || committing} data-testid="inspector-git-commit" onClick={() => void commit()}>
                {t('commit')}
              </button>
            </div>
          </>
        )}
        {view === 'branches' && (
          <ul className="scm-log">
            {branches.length === 0 && <li className="scm-muted">{t('noBranches')}</li>}
            {branches.map((b) => (
              <li key={b.name} className={b.current ? 'active' : ''} data-testid="inspector-git-branch-row">
                <span className="scm-branch-name">{b.name}</span>
                <span className="scm-sha">{b.sha ?? ''}</span>
              </li>
            ))}
          </ul>
        )}
        {view === 'history' && (
          <ul className="scm-log">
            {log.length === 0 && <li className="scm-muted">{t('noCommits')}</li>}
            {log.map((c) => (
              <li key={c.sha} data-testid="inspector-git-commit-row">
                <span className="scm-commit-message">{c.message}</span>
                <span className="scm-commit-meta">
                  <span className="scm-sha">{c.short_sha}</span> · {c.author} · {new Date(c.timestamp * 1000).toLocaleString(language)}
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
      {menu && (
        <div ref={menuRef} className="ws-menu ws-context-menu" role="menu" style={{ left: Math.min(menu.x, window.innerWidth - 220), top: Math.min(menu.y, window.innerHeight - 200) }} data-testid="inspector-git-menu">
          {[
            [menu.file.staged ? 'unstage' : 'stage', () => toggle(menu.file)],
            ['openInDiff', () => void openFileInEditor(fullPath(root, menu.file.path), { diff: true })],
            ['copyPath', () => void copyText(fullPath(root, menu.file.path))],
            ['copyRelativePath', () => void copyText(relativePath(fullPath(root, menu.file.path), folder))],
            ['discard', () => discard(menu.file)],
          ].map(([key, action]) => (
            <button
              type="button"
              role="menuitem"
              key={key as string}
              className="ws-menu-row"
              data-testid={`inspector-git-menu-${key as string}`}
              onClick={() => {
                setMenu(null);
                (action as () => void)();
              }}
            >
              {t(key as string)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function GitRow({ file, onToggle, onMenu }: { file: GitFileStatus; onToggle(): void; onMenu(e: MouseEvent): void }) {
  const { t } = useLanguage();
  const { name, folder } = splitPath(file.path);
  const Icon = file.added || file.untracked ? FilePlus : file.deleted ? FileMinus : FilePen;
  const kind = file.added || file.untracked ? 'added' : file.deleted ? 'deleted' : 'modifiedFile';
  return (
    <div className="scm-row" data-testid="inspector-git-row" data-path={file.path} onContextMenu={onMenu}>
      <span className={`scm-kind scm-kind-${kind}`} title={t(kind)} aria-label={t(kind)}>
        <Icon size={13} />
      </span>
      <span className="scm-name">{name}</span>
      <span className="scm-folder">{folder}</span>
      <button type="button" className="icon scm-hover" aria-label={t(file.staged ? 'unstage' : 'stage')} title={t(file.staged ? 'unstage' : 'stage')} data-testid="inspector-git-toggle" onClick={onToggle}>
        {file.staged ? <Minus size={13} /> : <Plus size={13} />}
      </button>
    </div>
  );
}
