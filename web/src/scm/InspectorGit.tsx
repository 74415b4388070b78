// The inspector's git tab: branch, a checkpoint commit of everything, and the changes, branches
// and history of the workspace folder's repository in a compact form.
import { useRef, useState, type MouseEvent } from 'react';
import { Check, FileMinus, FilePen, FilePlus, Flag, Minus, Plus, RefreshCw } from 'lucide-react';
import type { GitFileStatus } from '../bridge/records';
import { useLanguage } from '../i18n';
import { useDismiss } from '../lib/dismiss';
import { useUi } from '../state/store';
import { copyText, openFileInEditor } from '../editor/FileTree';
import { relativePath } from '../workspace/fileTree';
import { fullPath, splitPath } from './logic';
import { useGitPanel, type GitPanelState } from './useGitPanel';
import { RepositoryNotice } from './RepositoryNotice';
import { TabButton } from '../ui/ChoiceButton';
import './scm.css';

type View = 'changes' | 'branches' | 'history';
type FileMenu = { file: GitFileStatus; x: number; y: number };

export function InspectorGit() {
  const folder = useUi((s) => s.workspacePath);
  if (!folder) return null;
  return <GitPanel key={folder} folder={folder} />;
}

function GitPanel({ folder }: { folder: string }) {
  const { t } = useLanguage();
  const git = useGitPanel(folder);
  const [view, setView] = useState<View>('changes');
  const [menu, setMenu] = useState<FileMenu | null>(null);

  return (
    <div className="scm-inspector-git" data-testid="inspector-git">
      <div className="scm-toolbar">
        <strong>Git</strong>
        <span className="scm-muted scm-branch-name" data-testid="inspector-git-branch">
          {git.current}
        </span>
        <span className="scm-spacer" />
        <button type="button" className="icon" disabled={git.files.length === 0} aria-label={t('toolGitCheckpoint')} title={t('toolGitCheckpoint')} data-testid="inspector-git-checkpoint" onClick={git.checkpoint}>
          {git.checked ? <Check size={14} /> : <Flag size={14} />}
        </button>
        <button type="button" className="icon" aria-label={t('refresh')} title={t('refresh')} data-testid="inspector-git-refresh" onClick={() => void git.load()}>
          <RefreshCw size={14} className={git.loading ? 'scm-spinning' : undefined} />
        </button>
      </div>
      {git.loadError !== null ? (
        // The same account of the folder as the source control page gives, not an empty list.
        <div className="scm-inspector-scroll">
          <RepositoryNotice compact error={git.loadError} onRefresh={() => void git.load()} testId="inspector-git-problem" />
        </div>
      ) : (
        <>
          <div className="scm-switch scm-inspector-views" role="tablist">
            {(['changes', 'branches', 'history'] as const).map((id) => (
              <TabButton key={id} selected={view === id} data-testid={`inspector-git-view-${id}`} onSelect={() => setView(id)}>
                {t(id)}
              </TabButton>
            ))}
          </div>
          <div className="scm-inspector-scroll">
            {view === 'changes' && <GitChanges git={git} onMenu={setMenu} />}
            {view === 'branches' && <GitBranches git={git} />}
            {view === 'history' && <GitHistory git={git} />}
          </div>
        </>
      )}
      {menu && <GitFileMenu git={git} folder={folder} menu={menu} onClose={() => setMenu(null)} />}
    </div>
  );
}

function GitChanges({ git, onMenu }: { git: GitPanelState; onMenu(menu: FileMenu): void }) {
  const { t } = useLanguage();
  return (
    <>
      {git.files.length === 0 && <div className="scm-muted scm-pad">{t('noChangesShort')}</div>}
      {git.groups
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
                onToggle={() => git.toggle(f)}
                onMenu={(e) => {
                  e.preventDefault();
                  onMenu({ file: f, x: e.clientX, y: e.clientY });
                }}
              />
            ))}
          </section>
        ))}
      <div className="scm-commit-box">
        <textarea rows={2} value={git.message} placeholder={t('commitMessage')} aria-label={t('commitMessage')} data-testid="inspector-git-message" onChange={(e) => git.setMessage(e.target.value)} />
        <button type="button" className="primary" disabled={git.message.trim() === '' || git.committing} data-testid="inspector-git-commit" onClick={() => void git.commit()}>
          {t('commit')}
        </button>
      </div>
    </>
  );
}

function GitBranches({ git }: { git: GitPanelState }) {
  const { t } = useLanguage();
  return (
    <ul className="scm-log">
      {git.branches.length === 0 && <li className="scm-muted">{t('noBranches')}</li>}
      {git.branches.map((b) => (
        <li key={b.name} className={b.current ? 'active' : ''} data-testid="inspector-git-branch-row">
          <span className="scm-branch-name">{b.name}</span>
          <span className="scm-sha">{b.sha ?? ''}</span>
        </li>
      ))}
    </ul>
  );
}

function GitHistory({ git }: { git: GitPanelState }) {
  const { t, language } = useLanguage();
  return (
    <ul className="scm-log">
      {git.log.length === 0 && <li className="scm-muted">{t('noCommits')}</li>}
      {git.log.map((c) => (
        <li key={c.sha} data-testid="inspector-git-commit-row">
          <span className="scm-commit-message">{c.message}</span>
          <span className="scm-commit-meta">
            <span className="scm-sha">{c.short_sha}</span> · {c.author} · {new Date(c.timestamp * 1000).toLocaleString(language)}
          </span>
        </li>
      ))}
    </ul>
  );
}

/** A changed file's context menu: stage or unstage, its diff, its paths, or discarding it. */
function GitFileMenu({ git, folder, menu, onClose }: { git: GitPanelState; folder: string; menu: FileMenu; onClose(): void }) {
  const { t } = useLanguage();
  const menuRef = useRef<HTMLDivElement>(null);
  useDismiss(true, onClose, () => [menuRef.current]);
  const path = fullPath(git.root, menu.file.path);
  const items: Array<[string, () => void]> = [
    [menu.file.staged ? 'unstage' : 'stage', () => git.toggle(menu.file)],
    ['openInDiff', () => void openFileInEditor(path, { diff: true })],
    ['copyPath', () => void copyText(path)],
    ['copyRelativePath', () => void copyText(relativePath(path, folder))],
    ['discard', () => git.discard(menu.file)],
  ];
  return (
    <div ref={menuRef} className="ws-menu ws-context-menu" role="menu" style={{ left: Math.min(menu.x, window.innerWidth - 220), top: Math.min(menu.y, window.innerHeight - 200) }} data-testid="inspector-git-menu">
      {items.map(([key, action]) => (
        <button
          type="button"
          role="menuitem"
          key={key}
          className="ws-menu-row"
          data-testid={`inspector-git-menu-${key}`}
          onClick={() => {
            onClose();
            action();
          }}
        >
          {t(key)}
        </button>
      ))}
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
