// The inspector's files tab: the workspace folder as a lazily loaded tree with a filter, a
// render limit per folder, and a context menu per row.
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { ChevronDown, ChevronRight, File as FileIcon, Folder, FolderOpen, RotateCw, Search } from 'lucide-react';
import { tabContent } from './open';
import { useLanguage } from '../i18n';
import { usePressOutside } from '../lib/dismiss';
import { getUiStore, useUi } from '../state/store';
import { failureText, workspaceApi } from '../workspace/api';
import { folderName } from '../state/recent';
import { openFolder } from '../workspace/workspaceOps';
import { languageOf, relativePath, revealTarget, rowIndent } from '../workspace/fileTree';
import { useFileTree, type EntryRow, type MenuState } from './useFileTree';
import '../workspace/workspace.css';

export const CLIPBOARD_UNAVAILABLE = 'Clipboard is unavailable';

/** Opens a file in the editor (also used by other screens): inspector on files, then a tab. */
export async function openFileInEditor(path: string, options: { diff?: boolean } = {}): Promise<void> {
  const s = getUiStore().getState();
  s.setInspectorTab('files');
  if (options.diff) s.openDiffReview(path);
  else s.closeDiffReview();
  try {
    const content = await tabContent(path);
    getUiStore().getState().openTab({
      id: path,
      path,
      name: folderName(path),
      isDirty: false,
      content,
      originalContent: content,
      language: languageOf(path),
    });
  } catch (error) {
    getUiStore().getState().notify('error', failureText(error) || 'failed');
  }
}

/** Puts text on the clipboard; a failure shows its text as an error toast. */
export async function copyText(text: string): Promise<void> {
  const clipboard = globalThis.navigator?.clipboard;
  try {
    if (!clipboard?.writeText) throw new Error(CLIPBOARD_UNAVAILABLE);
    await clipboard.writeText(text);
  } catch (error) {
    getUiStore().getState().notify('error', failureText(error) || CLIPBOARD_UNAVAILABLE);
  }
}

async function revealInFileManager(path: string): Promise<void> {
  try {
    await workspaceApi.openWithDefault(revealTarget(path));
  } catch (error) {
    getUiStore().getState().notify('error', failureText(error) || 'failed');
  }
}

export function FilesTab() {
  const { t } = useLanguage();
  const workspacePath = useUi((s) => s.workspacePath);
  if (!workspacePath) {
    return (
      <div className="ws-empty ws-files-empty" data-testid="files-no-workspace">
        <FolderOpen size={26} />
        <p className="ws-muted">{t('openWorkspaceHint')}</p>
        <button
          type="button"
          className="primary"
          data-testid="files-open-folder"
          onClick={() => void openFolder()}
        >
          {t('openFolder')}
        </button>
      </div>
    );
  }
  return <FileTree root={workspacePath} />;
}

function FileTree({ root }: { root: string }) {
  const { t } = useLanguage();
  const files = useFileTree(root);
  const { status, menu, setMenu, toggleFolder } = files;
  const [focusPath, setFocusPath] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const activate = (row: EntryRow) => {
    if (row.isDir) toggleFolder(row.path);
    else void openFileInEditor(row.path);
  };

  const openMenu = (e: MouseEvent | KeyboardEvent, row: EntryRow) => {
    e.preventDefault();
    const rect = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const x = 'clientX' in e && e.clientX ? e.clientX : rect.left + 24;
    const y = 'clientY' in e && e.clientY ? e.clientY : rect.bottom;
    setMenu({ row, x, y });
  };

  const onRowKey = (e: KeyboardEvent<HTMLButtonElement>, row: EntryRow) => {
    const buttons = Array.from(listRef.current?.querySelectorAll<HTMLButtonElement>('[data-tree-row]') ?? []);
    const at = buttons.indexOf(e.currentTarget);
    const move = (to: number) => {
      const target = buttons[Math.max(0, Math.min(buttons.length - 1, to))];
      target?.focus();
      setFocusPath(target?.dataset.path ?? null);
    };
    if (e.key === 'ArrowDown') move(at + 1);
    else if (e.key === 'ArrowUp') move(at - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(buttons.length - 1);
    else if (e.key === 'ArrowRight' && row.isDir && !row.expanded) toggleFolder(row.path);
    else if (e.key === 'ArrowLeft' && row.isDir && row.expanded) toggleFolder(row.path);
    else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) openMenu(e, row);
    else return;
    e.preventDefault();
  };

  return (
    <div className="ws-files" data-testid="file-tree" data-status={status}>
      <div className="ws-files-toolbar">
        <label className="ws-search ws-search-small">
          <Search size={14} />
          <input data-testid="file-filter" placeholder={t('searchFilesPlaceholder')} value={files.filter} onChange={(e) => files.setFilter(e.target.value)} />
        </label>
        <button type="button" className="ws-icon-button" data-testid="file-tree-reload" title={t('reload')} aria-label={t('reload')} onClick={files.reload}>
          <RotateCw size={14} />
        </button>
      </div>
      {status === 'loading' && <p className="ws-muted ws-files-status" data-testid="file-tree-loading">{t('loading')}</p>}
      {status === 'failed' && (
        <p className="ws-error ws-files-status" role="alert" data-testid="file-tree-failed">
          {t('unableLoadDirectory')}
        </p>
      )}
      {status === 'ready' && (
        <div className="ws-tree" role="tree" aria-label={folderName(root)} ref={listRef}>
          {files.rows.map((row) => {
            if (row.kind === 'loading') {
              return (
                <div key={`loading:${row.parent}`} className="ws-tree-note ws-muted" style={{ paddingLeft: rowIndent(row.depth) + 18 }} data-testid="tree-loading-row">
                  {t('loading')}
                </div>
              );
            }
            if (row.kind === 'more') {
              return (
                <button
                  type="button"
                  key={`more:${row.parent}`}
                  className="ws-tree-more"
                  style={{ paddingLeft: rowIndent(row.depth) + 18 }}
                  data-testid="tree-show-more"
                  data-parent={row.parent}
                  onClick={() => files.showMore(row.parent)}
                >
                  {t('showMoreResults')} · {row.count}
                </button>
              );
            }
            return (
              <EntryButton
                key={row.path}
                row={row}
                focusable={(focusPath ?? root) === row.path}
                onClick={() => {
                  setFocusPath(row.path);
                  activate(row);
                }}
                onContextMenu={(e) => openMenu(e, row)}
                onKeyDown={(e) => onRowKey(e, row)}
              />
            );
          })}
        </div>
      )}
      {menu && <RowMenu menu={menu} workspace={root} onClose={() => setMenu(null)} onOpen={() => activate(menu.row)} />}
    </div>
  );
}

interface EntryButtonProps {
  row: EntryRow;
  focusable: boolean;
  onClick(): void;
  onContextMenu(e: MouseEvent<HTMLButtonElement>): void;
  onKeyDown(e: KeyboardEvent<HTMLButtonElement>): void;
}

function EntryButton({ row, focusable, onClick, onContextMenu, onKeyDown }: EntryButtonProps) {
  return (
    <button
      type="button"
      role="treeitem"
      aria-expanded={row.isDir ? row.expanded : undefined}
      aria-level={row.depth + 1}
      tabIndex={focusable ? 0 : -1}
      data-tree-row
      data-testid="tree-row"
      data-path={row.path}
      data-dir={row.isDir}
      className={`ws-tree-row${row.isRoot ? ' ws-tree-root' : ''}`}
      style={{ paddingLeft: rowIndent(row.depth) }}
      onClick={onClick}
      onContextMenu={onContextMenu}
      onKeyDown={onKeyDown}
    >
      {row.isDir ? (
        <>
          {row.expanded ? <ChevronDown size={14} className="ws-chevron" /> : <ChevronRight size={14} className="ws-chevron" />}
          {row.expanded ? <FolderOpen size={15} className="ws-folder-icon" /> : <Folder size={15} className="ws-folder-icon" />}
        </>
      ) : (
        <>
          <span className="ws-chevron-space" />
          <FileIcon size={15} className="ws-file-icon" />
        </>
      )}
      <span className="ws-ellipsis">{row.name}</span>
    </button>
  );
}

function RowMenu({ menu, workspace, onClose, onOpen }: { menu: MenuState; workspace: string; onClose: () => void; onOpen: () => void }) {
  const { t } = useLanguage();
  const ref = useRef<HTMLDivElement>(null);
  const [copyOpen, setCopyOpen] = useState(false);
  const { row } = menu;

  usePressOutside(true, onClose, () => [ref.current]);
  // The keys work in the menu from the start: its first item has the focus.
  useEffect(() => ref.current?.querySelector<HTMLButtonElement>('button')?.focus(), []);

  const run = (action: () => void) => () => {
    onClose();
    action();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const buttons = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>('button') ?? []);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === 'Escape') onClose();
    else if (e.key === 'ArrowDown') buttons[(at + 1) % buttons.length]?.focus();
    else if (e.key === 'ArrowUp') buttons[(at - 1 + buttons.length) % buttons.length]?.focus();
    else if (e.key === 'ArrowRight' && (document.activeElement as HTMLElement)?.dataset.submenu) setCopyOpen(true);
    else if (e.key === 'ArrowLeft') setCopyOpen(false);
    else return;
    e.preventDefault();
  };

  // Kept inside the window.
  const left = Math.min(menu.x, (globalThis.innerWidth ?? 1000) - 220);
  const top = Math.min(menu.y, (globalThis.innerHeight ?? 800) - 180);
  // The copy submenu opens to the left when the window has no room on the right.
  const subLeft = left + 220 + 200 > (globalThis.innerWidth ?? 1000);

  return (
    <div className="ws-menu ws-context-menu" role="menu" ref={ref} style={{ left, top }} onKeyDown={onKeyDown} data-testid="tree-context-menu">
      <button type="button" role="menuitem" className="ws-menu-row" data-testid="ctx-open" onClick={run(onOpen)}>
        {t('openItem')}
      </button>
      {!row.isDir && (
        <button type="button" role="menuitem" className="ws-menu-row" data-testid="ctx-open-diff" onClick={run(() => void openFileInEditor(row.path, { diff: true }))}>
          {t('openInDiff')}
        </button>
      )}
      <div className="ws-submenu-anchor" onMouseEnter={() => setCopyOpen(true)} onMouseLeave={() => setCopyOpen(false)}>
        <button
          type="button"
          role="menuitem"
          aria-haspopup="menu"
          aria-expanded={copyOpen}
          data-submenu="copy"
          className="ws-menu-row"
          data-testid="ctx-copy"
          onClick={() => setCopyOpen(true)}
        >
          <span className="ws-menu-text">{t('copy')}</span>
          <ChevronRight size={14} />
        </button>
        {copyOpen && (
          <div className={`ws-menu ws-submenu${subLeft ? ' ws-submenu-left' : ''}`} role="menu" data-testid="ctx-copy-menu">
            <button type="button" role="menuitem" className="ws-menu-row" data-testid="ctx-copy-path" onClick={run(() => void copyText(row.path))}>
              {t('copyPath')}
            </button>
            <button
              type="button"
              role="menuitem"
              className="ws-menu-row"
              data-testid="ctx-copy-relative"
              onClick={run(() => void copyText(relativePath(row.path, workspace)))}
            >
              {t('copyRelativePath')}
            </button>
          </div>
        )}
      </div>
      <button type="button" role="menuitem" className="ws-menu-row" data-testid="ctx-reveal" onClick={run(() => void revealInFileManager(row.path))}>
        {t('revealInExplorer')}
      </button>
    </div>
  );
}
