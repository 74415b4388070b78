// The workspace picker: a drop-down with the recent folders and the registered workspaces, plus
// "open folder" and "add project". Opened from the sidebar and from the welcome page.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Check, Folder, FolderOpen, FolderPlus } from 'lucide-react';
import { useLanguage } from '../i18n';
import { usePressOutside } from '../lib/dismiss';
import { useUi } from '../state/store';
import { workspaceApi } from './api';
import { canAddProject, folderName, pickerSections, readRecentFolders, sameFolder } from '../state/recent';
import { chooseFolder, openFolder, registerFolder } from './workspaceOps';
import './workspace.css';

export const WORKSPACES_KEY = ['workspaces'] as const;

export function useWorkspaces(enabled = true) {
  return useQuery({ queryKey: WORKSPACES_KEY, queryFn: workspaceApi.listWorkspaces, enabled });
}

export interface WorkspacePickerProps {
  /** The content of the button that opens the picker. */
  children: ReactNode;
  className?: string;
  testId?: string;
  title?: string;
  /** Called after a folder was picked or opened (the sidebar switches to the welcome page). */
  onPicked?: (path: string) => void;
  align?: 'start' | 'end';
  placement?: 'below' | 'above';
}

export function WorkspacePicker({ children, className, testId, title, onPicked, align = 'start', placement = 'below' }: WorkspacePickerProps) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  usePressOutside(open, () => setOpen(false), () => [rootRef.current]);

  return (
    <div className="ws-picker-anchor" ref={rootRef}>
      <button
        type="button"
        className={className ?? 'ws-chip'}
        data-testid={testId ?? 'workspace-picker-button'}
        aria-haspopup="menu"
        aria-expanded={open}
        title={title}
        onClick={() => setOpen((o) => !o)}
      >
        {children}
      </button>
      {open && (
        <WorkspaceMenu
          align={align}
          placement={placement}
          onClose={() => setOpen(false)}
          onPicked={(path) => {
            setOpen(false);
            onPicked?.(path);
          }}
        />
      )}
    </div>
  );
}

function WorkspaceMenu({
  onClose,
  onPicked,
  align,
  placement,
}: {
  onClose: () => void;
  onPicked: (path: string) => void;
  align: 'start' | 'end';
  placement: 'below' | 'above';
}) {
  const { t } = useLanguage();
  const queryClient = useQueryClient();
  const current = useUi((s) => s.workspacePath);
  const workspaces = useWorkspaces();
  // Every opening shows the list as it is now.
  useEffect(() => {
    void queryClient.invalidateQueries({ queryKey: WORKSPACES_KEY });
  }, [queryClient]);
  const list = workspaces.data ?? [];
  const sections = pickerSections(readRecentFolders(), list);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    menuRef.current?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus();
  }, []);

  // The chip changes only once the native side accepted the folder; a refusal leaves it as it was.
  const pick = async (path: string) => {
    const id = await chooseFolder(path);
    if (id) onPicked(path);
    else onClose();
    void queryClient.invalidateQueries({ queryKey: WORKSPACES_KEY });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const buttons = Array.from(menuRef.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? []);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length]?.focus();
    }
  };

  const row = (path: string, key: string) => (
    <button type="button" role="menuitem" key={key} className="ws-menu-row" data-testid="workspace-row" data-path={path} onClick={() => void pick(path)}>
      <Folder size={16} className="ws-folder-icon" />
      <span className="ws-menu-text">
        <span className="ws-ellipsis ws-strong">{folderName(path)}</span>
        <span className="ws-ellipsis ws-muted ws-small">{path}</span>
      </span>
      {sameFolder(current, path) ? <Check size={16} aria-label="✓" data-testid="workspace-current" /> : <span className="ws-check-space" />}
    </button>
  );

  return (
    <div
      className={`ws-menu ws-menu-${align} ws-menu-${placement}`}
      role="menu"
      aria-label={t('workspacePicker')}
      data-testid="workspace-picker"
      ref={menuRef}
      onKeyDown={onKeyDown}
    >
      {sections.recent.length > 0 && (
        <div className="ws-menu-section" data-testid="workspace-section-recent">
          <div className="ws-menu-heading">{t('recent')}</div>
          {sections.recent.map((r) => row(r.path, `r:${r.path}`))}
        </div>
      )}
      {sections.projects.length > 0 && (
        <div className="ws-menu-section" data-testid="workspace-section-projects">
          <div className="ws-menu-heading">{t('projects')}</div>
          {sections.projects.map((w) => row(w.root_path, `p:${w.id}`))}
        </div>
      )}
      <div className="ws-menu-section ws-menu-actions">
        <button
          type="button"
          role="menuitem"
          className="ws-menu-row"
          data-testid="workspace-open-folder"
          onClick={async () => {
            onClose();
            const path = await openFolder();
            if (path) {
              onPicked(path);
              void queryClient.invalidateQueries({ queryKey: WORKSPACES_KEY });
            }
          }}
        >
          <FolderOpen size={16} />
          <span>{t('openFolder')}</span>
        </button>
        <button
          type="button"
          role="menuitem"
          className="ws-menu-row"
          data-testid="workspace-new-project"
          disabled={!workspaces.isSuccess || !canAddProject(current, list)}
          onClick={async () => {
            onClose();
            if (current) await registerFolder(current);
            void queryClient.invalidateQueries({ queryKey: WORKSPACES_KEY });
          }}
        >
          <FolderPlus size={16} />
          <span>{t('newProject')}</span>
        </button>
      </div>
    </div>
  );
}
