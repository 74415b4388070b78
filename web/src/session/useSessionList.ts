// The session list's data: the sessions and workspace folders, the list preferences, the search
// text and its box, the derived groups, which row is renamed, the open menu and confirmation, and
// the row and group actions. The list itself only lays these out.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useLanguage } from '../i18n';
import { TOOL_PAGES, useUi } from '../state/store';
import { useTurnRegistry } from '../state/turnRegistry';
import { WORKSPACES_KEY, useSessions, useWorkspaces, type SessionRecord } from './queries';
import { deriveLists, matchesSearch, type SessionGroup } from './sessionGroups';
import { useSessionActions, type Confirmation } from './sessionActions';
import { useListPreferences } from './sessionListPreferences';
import { onSessionSearchRequest } from './searchRequest';

export type Menu =
  | { kind: 'row'; x: number; y: number; session: SessionRecord }
  | { kind: 'group'; x: number; y: number; group: SessionGroup }
  | { kind: 'organize'; x: number; y: number; withCollapse: boolean };

export function useSessionList() {
  const { t, language } = useLanguage();
  const client = useQueryClient();
  const sessions = useSessions();
  const activeWorkspaceId = useUi((s) => s.activeWorkspaceId);
  const workspaces = useWorkspaces();
  const agentMode = useUi((s) => s.agentMode);
  const activeSessionId = useUi((s) => s.activeSessionId);
  const running = useTurnRegistry((s) => s.runningTurns);

  const prefs = useListPreferences();
  const { grouping, sort } = prefs;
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

  // A session opened while the filter would hide it (made from the palette or the keys) clears
  // the filter, so the open session is always in the list.
  const openedSession = (sessions.data ?? []).find((x) => x.id === activeSessionId);
  useEffect(() => {
    if (openedSession && search !== '' && !matchesSearch(openedSession, search)) setSearch('');
    // Only a newly opened (or newly listed) session is checked, never a change of the filter.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openedSession?.id]);

  // The search filters the chats: it is shown with them, and closed and cleared on a tool page,
  // where a box that filters nothing on the page would only mislead.
  const onToolPage = useUi((s) => TOOL_PAGES.includes(s.currentPage));
  useEffect(() => {
    if (!onToolPage) return;
    setSearchOpen(false);
    setSearch('');
  }, [onToolPage]);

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
  // In the same commit that puts the box on screen (a list that mounted just now renders it a
  // moment later), so keys typed as soon as it shows land in it.
  useLayoutEffect(() => {
    if (searchFocus > 0) searchRef.current?.focus({ preventScroll: true });
  }, [searchFocus]);

  const searching = search !== '';
  return {
    prefs,
    actions,
    derived,
    agentMode,
    activeSessionId,
    search,
    setSearch,
    searching,
    searchOpen,
    setSearchOpen,
    searchRef,
    openSearch: () => {
      setSearchOpen(true);
      setSearchFocus((n) => n + 1);
    },
    renaming,
    setRenaming,
    menu,
    setMenu,
    confirm,
    setConfirm,
    isRunning: (s: SessionRecord) => s.id in running && !s.is_archived,
    collapseAll: () => prefs.collapseAll(derived.groups.map((g) => g.key)),
    openOrganizeMenu: (e: MouseEvent) => setMenu({ kind: 'organize', x: e.clientX, y: e.clientY, withCollapse: true }),
    showEmpty: derived.active.length === 0 && derived.visibleGroups.length === 0 && (!searching || derived.archived.length === 0),
    noUnarchived: !(sessions.data ?? []).some((s) => !s.is_archived),
  };
}

export type SessionListData = ReturnType<typeof useSessionList>;
