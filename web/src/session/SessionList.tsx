// The session list in the sidebar: sessions of the current agent mode grouped by workspace folder
// (or in one list), an archived group, search, the organise menu, and per-row and per-group
// actions (open, rename, copy, pin, archive, restore, delete, archive all, remove from sidebar).
import type { ReactNode } from 'react';
import { Archive, ChevronDown, ChevronRight, Delete, FolderPlus, MoreHorizontal, Plus, Search, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { getUiStore } from '../state/store';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { WorkspacePicker } from '../workspace/WorkspacePicker';
import type { SessionRecord } from './queries';
import type { Grouping, SessionGroup, SortOrder } from './sessionGroups';
import { PopupMenu, RowMenu, SessionRow } from './SessionRows';
import { Spinner } from './TimelineRows';
import { useSessionList, type Menu, type SessionListData } from './useSessionList';
import './sessionList.css';

export function SessionList() {
  const { t } = useLanguage();
  const list = useSessionList();
  const { prefs, confirm } = list;
  const listCollapsed = prefs.listCollapsed;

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
        <button type="button" className="sl-icon" title={`${t('search')} (Ctrl+F)`} aria-label={t('search')} data-testid="session-search-button" onClick={list.openSearch}>
          <Search size={14} />
        </button>
        <OrganizeButton list={list} testId="organize-button" />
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
      {!listCollapsed && <SessionListBody list={list} />}
      {list.menu && <SessionListMenu list={list} menu={list.menu} />}
      {confirm && (
        <ConfirmDialog
          text={confirm.text}
          onCancel={() => list.setConfirm(null)}
          onConfirm={() => {
            const action = confirm.action;
            list.setConfirm(null);
            void action();
          }}
        />
      )}
    </div>
  );
}

function OrganizeButton({ list, testId }: { list: SessionListData; testId?: string }) {
  const { t } = useLanguage();
  return (
    <button type="button" className="sl-icon" title={t('organizeSidebar')} aria-label={t('organizeSidebar')} data-testid={testId} onClick={list.openOrganizeMenu}>
      <MoreHorizontal size={14} />
    </button>
  );
}

function SessionListBody({ list }: { list: SessionListData }) {
  const { t } = useLanguage();
  const { prefs, derived, searching } = list;
  const { grouping, archivedCollapsed, unassignedCollapsed } = prefs;
  const renderRow = (s: SessionRecord) => <SessionListRow key={s.id} list={list} session={s} />;
  return (
    <>
      {list.searchOpen && <SessionSearchBox list={list} />}
      {list.showEmpty && (
        <div className="sl-empty" data-testid="sessions-empty">
          {list.agentMode === 'dev' && list.noUnarchived ? t('sessionsShowUpHere') : t('noChats')}
        </div>
      )}
      {derived.visibleGroups.map((group) =>
        grouping === 'list' ? (
          <div key={group.key} className="sl-group" data-testid="session-group" data-key={group.key}>
            {group.items.map(renderRow)}
          </div>
        ) : (
          <ProjectGroup key={group.key} list={list} group={group} renderRow={renderRow} />
        ),
      )}
      {grouping === 'project' && derived.standalone.length > 0 && (
        <FoldGroup
          testId="standalone-group"
          open={!unassignedCollapsed || searching}
          onToggle={() => prefs.setUnassignedCollapsed(!unassignedCollapsed)}
          icon={unassignedCollapsed && !searching ? <ChevronRight size={13} /> : <ChevronDown size={13} />}
          name={t('standalone')}
        >
          {derived.standalone.map(renderRow)}
        </FoldGroup>
      )}
      {derived.archived.length > 0 && (
        <FoldGroup
          testId="archived-group"
          open={!archivedCollapsed || searching}
          onToggle={() => prefs.setArchivedCollapsed(!archivedCollapsed)}
          icon={<Archive size={13} />}
          name={t('archived')}
        >
          {derived.archived.map(renderRow)}
        </FoldGroup>
      )}
    </>
  );
}

function SessionListRow({ list, session: s }: { list: SessionListData; session: SessionRecord }) {
  return (
    <SessionRow
      session={s}
      current={s.id === list.activeSessionId}
      running={list.isRunning(s)}
      renaming={list.renaming === s.id}
      onOpen={() => list.actions.open(s)}
      onStartRename={() => list.setRenaming(s.id)}
      onEndRename={() => list.setRenaming(null)}
      onRename={(title) => list.actions.rename(s, title)}
      onMenu={(e) => {
        e.preventDefault();
        list.setMenu({ kind: 'row', x: e.clientX, y: e.clientY, session: s });
      }}
    />
  );
}

function SessionSearchBox({ list }: { list: SessionListData }) {
  const { t } = useLanguage();
  const { search, setSearch } = list;
  return (
    <div className="sl-search">
      <input
        ref={list.searchRef}
        data-testid="session-search"
        placeholder={t('searchSessions')}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          if (search !== '') setSearch('');
          else list.setSearchOpen(false);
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
          list.setSearchOpen(false);
        }}
      >
        <X size={14} />
      </button>
    </div>
  );
}

/** A workspace folder's group: its head with the organise menu and a new task, then its rows. */
function ProjectGroup({ list, group, renderRow }: { list: SessionListData; group: SessionGroup; renderRow: (s: SessionRecord) => ReactNode }) {
  const { t } = useLanguage();
  const collapsed = list.prefs.collapsedProjects.includes(group.key) && !list.searching;
  const groupRunning = group.items.some(list.isRunning);
  return (
    <div className="sl-group" data-testid="session-group" data-key={group.key}>
      <div className="sl-group-head" onContextMenu={(e) => (e.preventDefault(), list.setMenu({ kind: 'group', x: e.clientX, y: e.clientY, group }))}>
        <button type="button" className="sl-group-toggle" title={group.rootPath ?? undefined} aria-expanded={!collapsed} onClick={() => list.prefs.toggleProject(group.key)}>
          {groupRunning ? <Spinner /> : <span className="sl-folder">{collapsed ? <ChevronRight size={13} /> : <ChevronDown size={13} />}</span>}
          <span className="sl-group-name">{group.name}</span>
        </button>
        <OrganizeButton list={list} />
        <button
          type="button"
          className="sl-icon"
          aria-label={t('newTask')}
          title={t('newTask')}
          data-testid="group-new-task"
          disabled={list.actions.creating}
          onClick={() => void list.actions.newTaskIn(group)}
        >
          <Plus size={14} />
        </button>
      </div>
      {!collapsed && group.items.map(renderRow)}
    </div>
  );
}

/** The standalone and archived groups: a head that folds the rows below it. */
function FoldGroup({ testId, open, onToggle, icon, name, children }: { testId: string; open: boolean; onToggle: () => void; icon: ReactNode; name: string; children: ReactNode }) {
  return (
    <div className="sl-group" data-testid={testId}>
      <div className="sl-group-head">
        <button type="button" className="sl-group-toggle" aria-expanded={open} onClick={onToggle}>
          <span className="sl-folder">{icon}</span>
          <span className="sl-group-name">{name}</span>
        </button>
      </div>
      {open && children}
    </div>
  );
}

function SessionListMenu({ list, menu }: { list: SessionListData; menu: Menu }) {
  const { t } = useLanguage();
  const { actions, prefs } = list;
  const { grouping, sort } = prefs;
  return (
    <PopupMenu x={menu.x} y={menu.y} onClose={() => list.setMenu(null)}>
      {menu.kind === 'row' && (
        <RowMenu
          session={menu.session}
          onRename={() => list.setRenaming(menu.session.id)}
          onPin={() => actions.togglePin(menu.session)}
          onArchive={() => actions.toggleArchive(menu.session)}
          onDelete={() => actions.remove(menu.session)}
        />
      )}
      {menu.kind === 'group' && (
        <>
          <button type="button" role="menuitem" disabled={actions.archivingAll} onClick={() => actions.archiveAll(menu.group)}>
            {t('archiveAllInGroup')}
          </button>
          <button type="button" role="menuitem" disabled={actions.removing} onClick={() => actions.removeFromSidebar(menu.group)}>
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
            <button type="button" role="menuitem" onClick={list.collapseAll}>
              {t('collapseAll')}
            </button>
          )}
        </>
      )}
    </PopupMenu>
  );
}
