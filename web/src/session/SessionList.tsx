// The session list in the sidebar: sessions of the current agent mode grouped by workspace folder
// (or in one list), an archived group, search, the organise menu, and per-row and per-group
// actions (open, rename, copy, pin, archive, restore, delete, archive all, remove from sidebar).
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Archive, ChevronDown, ChevronRight, Delete, FolderPlus, MoreHorizontal, Plus, Search, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { getUiStore, useUi } from '../state/store';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { WorkspacePicker } from '../workspace/WorkspacePicker';
import { WORKSPACES_KEY, useSessions, useWorkspaces, type SessionRecord } from './queries';
import { deriveLists, type Grouping, type SessionGroup, type SortOrder } from './sessionGroups';
import { useTurnRegistry } from '../state/turnRegistry';
import { useSessionActions, type Confirmation } from './sessionActions';
import { useListPreferences } from './sessionListPreferences';
import { PopupMenu, RowMenu, SessionRow } from './SessionRows';
import { Spinner } from './TimelineRows';
import './sessionList.css';
import { onSessionSearchRequest } from './searchRequest';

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

  const prefs = useListPreferences();
  const { grouping, sort, listCollapsed, archivedCollapsed, unassignedCollapsed, collapsedProjects } = prefs;
  const openList = useCallback(() => prefs.setListCollapsed(false), [prefs.setListCollapsed]);
  const [search, setSearch] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    void client.invalidateQueries({ queryKey: WORKSPACES_KEY });
  }, [activeWorkspaceId, client]);

  const actions = useSessionActions(sessions.data, setConfirm);
  const { creating, archivingAll, removing } = actions;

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

  // Ctrl+F / Cmd+F anywhere (the window's keys) and the Find menu items: expand the list and
  // open the search box.
  const [searchFocus, setSearchFocus] = useState(0);
  useEffect(
    () =>
      onSessionSearchRequest(() => {
        openList();
        setSearchOpen(true);
        setSearchFocus((n) => n + 1);
      }),
    [openList],
  );
  // Once the box is on screen (a list that mounted just now renders it a moment later).
  useEffect(() => {
    if (searchFocus > 0) requestAnimationFrame(() => searchRef.current?.focus());
  }, [searchFocus]);

  const isRunning = (s: SessionRecord) => s.id in running && !s.is_archived;

  const toggleProject = prefs.toggleProject;
  const collapseAll = () => prefs.collapseAll(derived.groups.map((g) => g.key));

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
      onOpen={() => actions.open(s)}
      onStartRename={() => setRenaming(s.id)}
      onEndRename={() => setRenaming(null)}
      onRename={(title) => actions.rename(s, title)}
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
                  onClick={() => void actions.newTaskIn(group)}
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
                onClick={() => prefs.setUnassignedCollapsed(!unassignedCollapsed)}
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
                onClick={() => prefs.setArchivedCollapsed(!archivedCollapsed)}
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
          onClick={() => prefs.setListCollapsed(!listCollapsed)}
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
              onPin={() => actions.togglePin(menu.session)}
              onArchive={() => actions.toggleArchive(menu.session)}
              onDelete={() => actions.remove(menu.session)}
            />
          )}
          {menu.kind === 'group' && (
            <>
              <button type="button" role="menuitem" disabled={archivingAll} onClick={() => actions.archiveAll(menu.group)}>
                {t('archiveAllInGroup')}
              </button>
              <button type="button" role="menuitem" disabled={removing} onClick={() => actions.removeFromSidebar(menu.group)}>
                {t('removeFromSidebar')}
              </button>
            </>
          )}
          {menu.kind === 'organize' && (
            <>
              <div className="sl-menu-heading">{t('organizeSidebar')}</div>
              {(['project', 'list'] as Grouping[]).map((g) => (
                <button key={g} type="button" role="menuitemradio" aria-checked={grouping === g} onClick={() => prefs.setGrouping(g)}>
                  {t(g === 'project' ? 'byProject' : 'inOneList')} {grouping === g && '✓'}
                </button>
              ))}
              <div className="sl-menu-heading">{t('sortChatsBy')}</div>
              {(['priority', 'recent', 'manual'] as SortOrder[]).map((o) => (
                <button key={o} type="button" role="menuitemradio" aria-checked={sort === o} onClick={() => prefs.setSort(o)}>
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
