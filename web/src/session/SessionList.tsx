// The session list in the sidebar: sessions of the current agent mode grouped by workspace folder
// (or in one list), an archived group, search, the organise menu, and per-row and per-group
// actions (open, rename, copy, pin, archive, restore, delete, archive all, remove from sidebar).
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Archive, ChevronDown, ChevronRight, Delete, FolderPlus, MoreHorizontal, Pin, Plus, Search, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { readKey, writeKey } from '../lib/storage';
import { getUiStore, useUi } from '../state/store';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { WorkspacePicker } from '../workspace/WorkspacePicker';
import { workspaceApi } from '../workspace/api';
import { sessionApi } from './api';
import { SESSIONS_KEY, WORKSPACES_KEY, useSessions, useWorkspaces, type SessionRecord } from './queries';
import { deriveLists, type Grouping, type SessionGroup, type SortOrder } from './sessionGroups';
import { useTurnRegistry } from './turnRegistry';
import { Spinner } from './TimelineRows';
import './sessionList.css';

const K = {
  grouping: 'sidebar.grouping',
  sort: 'sidebar.sort',
  recentCollapsed: 'sidebar.recent.collapsed',
  archivedCollapsed: 'sidebar.archived.collapsed',
  unassignedCollapsed: 'sidebar.unassigned.collapsed',
  collapsedProjects: 'sidebar.collapsedProjects',
} as const;

function readCollapsedProjects(): string[] {
  try {
    const v = JSON.parse(readKey(K.collapsedProjects) ?? '[]') as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

interface Confirmation {
  text: string;
  action: () => Promise<void> | void;
}

type Menu =
  | { kind: 'row'; x: number; y: number; session: SessionRecord }
  | { kind: 'group'; x: number; y: number; group: SessionGroup }
  | { kind: 'organize'; x: number; y: number; withCollapse: boolean };

export function SessionList() {
  const { t, language } = useLanguage();
  const client = useQueryClient();
  const sessions = useSessions();
  const activeWorkspaceId = useUi((s) => s.activeWorkspaceId);
  const workspaces = useWorkspaces();
  const agentMode = useUi((s) => s.agentMode);
  const activeSessionId = useUi((s) => s.activeSessionId);
  const running = useTurnRegistry((s) => s.runningTurns);

  const [grouping, setGrouping] = useState<Grouping>(() => (readKey(K.grouping) === 'list' ? 'list' : 'project'));
  const [sort, setSort] = useState<SortOrder>(() => {
    const v = readKey(K.sort);
    return v === 'recent' || v === 'manual' ? v : 'priority';
  });
  const [listCollapsed, setListCollapsed] = useState(() => readKey(K.recentCollapsed) === 'true');
  const [archivedCollapsed, setArchivedCollapsed] = useState(() => readKey(K.archivedCollapsed) !== 'false');
  const [unassignedCollapsed, setUnassignedCollapsed] = useState(() => readKey(K.unassignedCollapsed) !== 'false');
  const [collapsedProjects, setCollapsedProjects] = useState<string[]>(readCollapsedProjects);
  const [search, setSearch] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  const [creating, setCreating] = useState(false);
  const [archivingAll, setArchivingAll] = useState(false);
  const [removing, setRemoving] = useState(false);
  const searchRef = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    void client.invalidateQueries({ queryKey: WORKSPACES_KEY });
  }, [activeWorkspaceId, client]);

  const refetch = useCallback(() => client.invalidateQueries({ queryKey: SESSIONS_KEY }), [client]);

  const derived = useMemo(
    () =>
      deriveLists({
        sessions: sessions.data ?? [],
        workspaces: workspaces.data ?? [],
        search,
        sort,
        grouping,
        agentMode,
        texts: { recent: t('recent'), workspace: t('workspace') },
      }),
    // The language changes the group names.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [sessions.data, workspaces.data, search, sort, grouping, agentMode, language],
  );

  // Ctrl+F / Cmd+F anywhere: expand the list and open the search box.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        writeKey(K.recentCollapsed, 'false');
        setListCollapsed(false);
        setSearchOpen(true);
        requestAnimationFrame(() => searchRef.current?.focus());
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const isRunning = (s: SessionRecord) => s.id in running && !s.is_archived;

  const toggleProject = (key: string) => {
    setCollapsedProjects((prev) => {
      const next = prev.includes(key) ? prev.filter((k) => k !== key) : [...prev, key];
      writeKey(K.collapsedProjects, JSON.stringify(next));
      return next;
    });
  };

  const collapseAll = () => {
    const keys = Array.from(new Set([...collapsedProjects, ...derived.groups.map((g) => g.key)]));
    writeKey(K.collapsedProjects, JSON.stringify(keys));
    setCollapsedProjects(keys);
    writeKey(K.unassignedCollapsed, 'true');
    setUnassignedCollapsed(true);
  };

  const open = (s: SessionRecord) => getUiStore().getState().setActiveSession(s.id);
  const closeIfActive = (ids: string[]) => {
    if (activeSessionId && ids.includes(activeSessionId)) getUiStore().getState().setActiveSession(null);
  };

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch {
      // failures are not shown; the list keeps its content until the next refetch
    }
    await refetch();
  };

  const newTaskIn = async (group: SessionGroup) => {
    setCreating(true);
    try {
      const created = await sessionApi.createSession({ title: t('newChat'), mode: agentMode, workspace_id: group.key });
      await refetch();
      if (created?.id) getUiStore().getState().setActiveSession(created.id);
    } catch {
      // not shown
    } finally {
      setCreating(false);
    }
  };

  const archiveAll = (group: SessionGroup) => {
    setConfirm({
      text: t('confirmArchiveAllInGroup', { name: group.name }),
      action: async () => {
        setArchivingAll(true);
        // Every unarchived session of the workspace, of every mode and whatever the search.
        const targets = (sessions.data ?? []).filter((s) => s.workspace_id === group.key && !s.is_archived);
        try {
          for (const s of targets) await sessionApi.archiveSession(s.id, true);
        } catch {
          // the list is refetched in any case
        }
        closeIfActive(targets.map((s) => s.id));
        await refetch();
        setArchivingAll(false);
      },
    });
  };

  const removeFromSidebar = (group: SessionGroup) => {
    setConfirm({
      text: t('confirmRemoveFromSidebar', { name: group.name }),
      action: async () => {
        setRemoving(true);
        try {
          await workspaceApi.removeWorkspace(group.key);
        } catch {
          // refetched in any case
        }
        await Promise.all([refetch(), client.invalidateQueries({ queryKey: WORKSPACES_KEY })]);
        setRemoving(false);
      },
    });
  };

  const rowMenu = (e: MouseEvent, session: SessionRecord) => {
    e.preventDefault();
    setMenu({ kind: 'row', x: e.clientX, y: e.clientY, session });
  };

  const renderRow = (s: SessionRecord) => (
    <SessionRow
      key={s.id}
      session={s}
      current={s.id === activeSessionId}
      running={isRunning(s)}
      renaming={renaming === s.id}
      onOpen={() => open(s)}
      onStartRename={() => setRenaming(s.id)}
      onEndRename={() => setRenaming(null)}
      onRename={async (title) => {
        await sessionApi.renameSession(s.id, title);
        await refetch();
      }}
      onMenu={(e) => rowMenu(e, s)}
    />
  );

  const searching = search !== '';
  const showEmpty =
    derived.active.length === 0 && derived.visibleGroups.length === 0 && (!searching || derived.archived.length === 0);
  const noUnarchived = !(sessions.data ?? []).some((s) => !s.is_archived);

  let body: ReactNode = null;
  if (!listCollapsed) {
    body = (
      <>
        {searchOpen && (
          <div className="sl-search">
            <input
              ref={searchRef}
              data-testid="session-search"
              placeholder={t('searchSessions')}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== 'Escape') return;
                if (search !== '') setSearch('');
                else setSearchOpen(false);
              }}
            />
            {search !== '' && (
              <button type="button" className="sl-icon" title={t('clearSearch')} aria-label={t('clearSearch')} onClick={() => setSearch('')}>
                <Delete size={14} />
              </button>
            )}
            <button
              type="button"
              className="sl-icon"
              title={t('close')}
              aria-label={t('close')}
              onClick={() => {
                setSearch('');
                setSearchOpen(false);
              }}
            >
              <X size={14} />
            </button>
          </div>
        )}
        {showEmpty && (
          <div className="sl-empty" data-testid="sessions-empty">
            {agentMode === 'dev' && noUnarchived ? t('sessionsShowUpHere') : t('noChats')}
          </div>
        )}
        {derived.visibleGroups.map((group) => {
          if (grouping === 'list') {
            return (
              <div key={group.key} className="sl-group" data-testid="session-group" data-key={group.key}>
                {group.items.map(renderRow)}
              </div>
            );
          }
          const collapsed = collapsedProjects.includes(group.key) && !searching;
          const groupRunning = group.items.some(isRunning);
          return (
            <div key={group.key} className="sl-group" data-testid="session-group" data-key={group.key}>
              <div className="sl-group-head" onContextMenu={(e) => (e.preventDefault(), setMenu({ kind: 'group', x: e.clientX, y: e.clientY, group }))}>
                <button type="button" className="sl-group-toggle" title={group.rootPath ?? undefined} aria-expanded={!collapsed} onClick={() => toggleProject(group.key)}>
                  {groupRunning ? <Spinner /> : <span className="sl-folder">{collapsed ? <ChevronRight size={13} /> : <ChevronDown size={13} />}</span>}
                  <span className="sl-group-name">{group.name}</span>
                </button>
                <button
                  type="button"
                  className="sl-icon"
                  aria-label={t('organizeSidebar')}
                  title={t('organizeSidebar')}
                  onClick={(e) => setMenu({ kind: 'organize', x: e.clientX, y: e.clientY, withCollapse: true })}
                >
                  <MoreHorizontal size={14} />
                </button>
                <button
                  type="button"
                  className="sl-icon"
                  aria-label={t('newTask')}
                  title={t('newTask')}
                  data-testid="group-new-task"
                  disabled={creating}
                  onClick={() => void newTaskIn(group)}
                >
                  <Plus size={14} />
                </button>
              </div>
              {!collapsed && group.items.map(renderRow)}
            </div>
          );
        })}
        {grouping === 'project' && derived.standalone.length > 0 && (
          <div className="sl-group" data-testid="standalone-group">
            <div className="sl-group-head">
              <button
                type="button"
                className="sl-group-toggle"
                aria-expanded={!unassignedCollapsed || searching}
                onClick={() => {
                  writeKey(K.unassignedCollapsed, String(!unassignedCollapsed));
                  setUnassignedCollapsed(!unassignedCollapsed);
                }}
              >
                <span className="sl-folder">{unassignedCollapsed && !searching ? <ChevronRight size={13} /> : <ChevronDown size={13} />}</span>
                <span className="sl-group-name">{t('standalone')}</span>
              </button>
            </div>
            {(!unassignedCollapsed || searching) && derived.standalone.map(renderRow)}
          </div>
        )}
        {derived.archived.length > 0 && (
          <div className="sl-group" data-testid="archived-group">
            <div className="sl-group-head">
              <button
                type="button"
                className="sl-group-toggle"
                aria-expanded={!archivedCollapsed || searching}
                onClick={() => {
                  writeKey(K.archivedCollapsed, String(!archivedCollapsed));
                  setArchivedCollapsed(!archivedCollapsed);
                }}
              >
                <span className="sl-folder"><Archive size={13} /></span>
                <span className="sl-group-name">{t('archived')}</span>
              </button>
            </div>
            {(!archivedCollapsed || searching) && derived.archived.map(renderRow)}
          </div>
        )}
      </>
    );
  }

  return (
    <div className="session-list" data-testid="session-list">
      <div className="sl-head">
        <button
          type="button"
          className="sl-heading"
          aria-expanded={!listCollapsed}
          onClick={() => {
            writeKey(K.recentCollapsed, String(!listCollapsed));
            setListCollapsed(!listCollapsed);
          }}
        >
          {t('repositories')}
        </button>
        <button type="button" className="sl-icon" title={`${t('search')} (Ctrl+F)`} aria-label={t('search')} data-testid="session-search-button" onClick={() => {
          setSearchOpen(true);
          requestAnimationFrame(() => searchRef.current?.focus());
        }}>
          <Search size={14} />
        </button>
        <button
          type="button"
          className="sl-icon"
          title={t('organizeSidebar')}
          aria-label={t('organizeSidebar')}
          data-testid="organize-button"
          onClick={(e) => setMenu({ kind: 'organize', x: e.clientX, y: e.clientY, withCollapse: true })}
        >
          <MoreHorizontal size={14} />
        </button>
        <WorkspacePicker
          className="sl-icon"
          testId="sidebar-workspace-picker"
          title={t('newProject')}
          align="end"
          onPicked={() => getUiStore().getState().setPage('welcome')}
        >
          <FolderPlus size={14} aria-label={t('newProject')} />
        </WorkspacePicker>
      </div>
      {body}
      {menu && (
        <PopupMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          {menu.kind === 'row' && (
            <RowMenu
              session={menu.session}
              onRename={() => setRenaming(menu.session.id)}
              onPin={() => void act(() => sessionApi.pinSession(menu.session.id, !menu.session.is_pinned))}
              onArchive={() => {
                const s = menu.session;
                void act(async () => {
                  await sessionApi.archiveSession(s.id, !s.is_archived);
                  if (!s.is_archived) closeIfActive([s.id]);
                });
              }}
              onDelete={() => {
                const s = menu.session;
                setConfirm({
                  text: t('deleteSession'),
                  action: () =>
                    act(async () => {
                      await sessionApi.deleteSession(s.id);
                      closeIfActive([s.id]);
                    }),
                });
              }}
            />
          )}
          {menu.kind === 'group' && (
            <>
              <button type="button" role="menuitem" disabled={archivingAll} onClick={() => archiveAll(menu.group)}>
                {t('archiveAllInGroup')}
              </button>
              <button type="button" role="menuitem" disabled={removing} onClick={() => removeFromSidebar(menu.group)}>
                {t('removeFromSidebar')}
              </button>
            </>
          )}
          {menu.kind === 'organize' && (
            <>
              <div className="sl-menu-heading">{t('organizeSidebar')}</div>
              {(['project', 'list'] as Grouping[]).map((g) => (
                <button key={g} type="button" role="menuitemradio" aria-checked={grouping === g} onClick={() => (writeKey(K.grouping, g), setGrouping(g))}>
                  {t(g === 'project' ? 'byProject' : 'inOneList')} {grouping === g && '✓'}
                </button>
              ))}
              <div className="sl-menu-heading">{t('sortChatsBy')}</div>
              {(['priority', 'recent', 'manual'] as SortOrder[]).map((o) => (
                <button key={o} type="button" role="menuitemradio" aria-checked={sort === o} onClick={() => (writeKey(K.sort, o), setSort(o))}>
                  {t(o === 'priority' ? 'priority' : o === 'recent' ? 'recentlyUpdated' : 'manualSort')} {sort === o && '✓'}
                </button>
              ))}
              {menu.withCollapse && (
                <button type="button" role="menuitem" onClick={collapseAll}>
                  {t('collapseAll')}
                </button>
              )}
            </>
          )}
        </PopupMenu>
      )}
      {confirm && (
        <ConfirmDialog
          text={confirm.text}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const action = confirm.action;
            setConfirm(null);
            void action();
          }}
        />
      )}
    </div>
  );
}

function RowMenu({ session, onRename, onPin, onArchive, onDelete }: { session: SessionRecord; onRename: () => void; onPin: () => void; onArchive: () => void; onDelete: () => void }) {
  const { t } = useLanguage();
  return (
    <>
      <button type="button" role="menuitem" onClick={onRename}>
        {t('rename')}
      </button>
      <button type="button" role="menuitem" onClick={() => void navigator.clipboard?.writeText(session.title).catch(() => undefined)}>
        {t('copyTitle')}
      </button>
      <button type="button" role="menuitem" onClick={onPin}>
        {session.is_pinned ? t('unpin') : t('pin')}
      </button>
      <button type="button" role="menuitem" onClick={onArchive}>
        {session.is_archived ? t('restore') : t('archive')}
      </button>
      <button type="button" role="menuitem" className="danger" onClick={onDelete}>
        {t('delete')}
      </button>
    </>
  );
}

function PopupMenu({ x, y, onClose, children }: { x: number; y: number; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const down = (e: globalThis.MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const key = (e: globalThis.KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('mousedown', down);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('mousedown', down);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  return (
    <div
      ref={ref}
      className="sl-menu"
      role="menu"
      data-testid="session-menu"
      style={{ left: Math.min(x, window.innerWidth - 220), top: Math.min(y, window.innerHeight - 260) }}
      onClick={(e) => {
        if ((e.target as HTMLElement).closest('button')) onClose();
      }}
    >
      {children}
    </div>
  );
}

function SessionRow({
  session,
  current,
  running,
  renaming,
  onOpen,
  onStartRename,
  onEndRename,
  onRename,
  onMenu,
}: {
  session: SessionRecord;
  current: boolean;
  running: boolean;
  renaming: boolean;
  onOpen: () => void;
  onStartRename: () => void;
  onEndRename: () => void;
  onRename: (title: string) => Promise<void>;
  onMenu: (e: MouseEvent) => void;
}) {
  const cancelled = useRef(false);
  const [text, setText] = useState(session.title);
  useEffect(() => {
    if (renaming) {
      cancelled.current = false;
      setText(session.title);
    }
  }, [renaming, session.title]);

  if (renaming) {
    const commit = async () => {
      if (cancelled.current) return onEndRename();
      const title = text.trim();
      if (title === '' || title === session.title) return onEndRename();
      try {
        await onRename(title);
        onEndRename();
      } catch {
        // the input stays open
      }
    };
    return (
      <div className="sl-row renaming">
        <input
          className="sl-rename"
          data-testid="session-rename-input"
          value={text}
          autoFocus
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur();
            else if (e.key === 'Escape') {
              cancelled.current = true;
              e.currentTarget.blur();
            }
          }}
          onBlur={() => void commit()}
        />
      </div>
    );
  }
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onOpen();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={`sl-row ${current ? 'current' : ''}`}
      aria-current={current ? 'true' : undefined}
      data-testid="session-row"
      data-session-id={session.id}
      title={session.title}
      onClick={onOpen}
      onKeyDown={onKey}
      onDoubleClick={onStartRename}
      onContextMenu={onMenu}
    >
      {running ? <Spinner /> : <span className="sl-dot" />}
      {session.is_pinned && <Pin className="sl-pin" size={12} aria-hidden="true" />}
      <span className="sl-title">{session.title}</span>
    </div>
  );
}
