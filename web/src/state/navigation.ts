// Where the user is: the page, the open session, the agent mode and the workspace folder.
import { KEYS, readSessionKey, writeSessionKey } from '../lib/storage';
import { recordRecentFolder } from './recent';
import type { SliceContext } from './slice';
import type { UiState } from './store';

export const PAGES = [
  'welcome', 'session', 'editor', 'search', 'git', 'source-control', 'mcp', 'integrations', 'projects',
  'artifacts', 'models', 'skills', 'automation', 'settings',
] as const;
export type PageId = (typeof PAGES)[number];
export const TOOL_PAGES: readonly PageId[] = [
  'projects', 'artifacts', 'models', 'skills', 'automation', 'integrations', 'settings', 'search',
  'source-control', 'git', 'mcp',
];

/** Where the user was: the page, the open session behind it, and the page under the settings window. */
export interface NavLocation {
  page: PageId;
  sessionId: string | null;
  returnPage: PageId;
}

/** The places visited in this page, oldest first, and the one shown now. */
export interface NavHistory {
  entries: NavLocation[];
  index: number;
}

/** Back reaches this many places at most; older ones are let go. */
export const HISTORY_LIMIT = 100;

export function locationOf(s: Pick<NavigationSlice, 'currentPage' | 'activeSessionId' | 'settingsReturnPage'>): NavLocation {
  return {
    page: s.currentPage,
    sessionId: s.activeSessionId,
    returnPage: s.currentPage === 'settings' ? s.settingsReturnPage : s.currentPage,
  };
}

const sameLocation = (a: NavLocation, b: NavLocation) => a.page === b.page && a.sessionId === b.sessionId && a.returnPage === b.returnPage;

/**
 * The history after the user went to `location`: the places ahead of the current one (left by
 * Back) give way to it. Unchanged when it is where the history already stands (Back and Forward
 * move the index before the page changes, so their own moves are not recorded again).
 */
export function recordLocation(h: NavHistory, location: NavLocation): NavHistory {
  if (sameLocation(h.entries[h.index], location)) return h;
  const entries = [...h.entries.slice(0, h.index + 1), location].slice(-HISTORY_LIMIT);
  return { entries, index: entries.length - 1 };
}

/**
 * The history without the deleted sessions: Back never leads to a session that is gone. A tool
 * page opened over one of them stays, without it; places that became the same merge.
 */
export function withoutSessions(h: NavHistory, ids: readonly string[]): NavHistory {
  const gone = new Set(ids);
  const entries: NavLocation[] = [];
  let index = 0;
  h.entries.forEach((entry, i) => {
    let kept: NavLocation | null = entry;
    if (entry.sessionId !== null && gone.has(entry.sessionId)) {
      kept = entry.page === 'session' || entry.returnPage === 'session' ? null : { ...entry, sessionId: null };
    }
    if (kept && !(entries.length > 0 && sameLocation(entries[entries.length - 1], kept))) entries.push(kept);
    if (i <= h.index) index = Math.max(0, entries.length - 1);
  });
  if (entries.length === 0) entries.push({ page: 'welcome', sessionId: null, returnPage: 'welcome' });
  return { entries, index: Math.min(index, entries.length - 1) };
}

export interface NavigationSlice {
  currentPage: PageId;
  settingsReturnPage: PageId;
  activeSessionId: string | null;
  /** The registered workspace of `workspacePath`, once known; cleared whenever the folder changes. */
  activeWorkspaceId: string | null;
  newTaskSignal: number;
  /** The section the settings window opens at next, asked by a menu, the palette or another screen. */
  settingsSection: string | null;
  /** Stores the mode and returns to the welcome page without an open session. */
  setAgentMode(mode: 'daily' | 'dev'): void;
  setPage(page: PageId): void;
  setActiveSession(id: string | null): void;
  requestNewTask(): void;
  /** Stores (or removes) the folder, records it as recent and clears `activeWorkspaceId`. */
  setWorkspacePath(path: string | null): void;
  setActiveWorkspaceId(id: string | null): void;
  requestSettingsSection(section: string | null): void;
  /** Opens the settings window, at `section` when given. */
  openSettings(section?: string): void;
  /** The pages visited inside Kestrune; Back and Forward move through them and never leave it. */
  navHistory: NavHistory;
  /** The place before the current one, when there is one; nothing otherwise. */
  goBack(): void;
  goForward(): void;
  /** Deleted sessions leave the history. */
  forgetSessions(ids: readonly string[]): void;
}

// The open session is kept in the page's session storage, so a reload returns to it while a new
// start of the app begins on the welcome page.
function keepActiveSession(id: string | null): void {
  writeSessionKey(KEYS.activeSessionId, id);
}

/** The dock gives way to a tool page, as every way of opening one does. */
function dockPatch(page: PageId, write: SliceContext['write']): Partial<UiState> {
  if (!TOOL_PAGES.includes(page)) return {};
  write(KEYS.bottomCollapsed, 'true');
  return { bottomPanelCollapsed: true, bottomDockExpanded: false };
}

export function navigationSlice({ set, get, write, kv }: SliceContext): NavigationSlice {
  const reopened = readSessionKey(KEYS.activeSessionId);
  const first: NavLocation = reopened
    ? { page: 'session', sessionId: reopened, returnPage: 'session' }
    : { page: 'welcome', sessionId: null, returnPage: 'welcome' };
  // Back and Forward: the history's index moves first, then the page shows the place in one change.
  const showAt = (index: number) => {
    const h = get().navHistory;
    const place = h.entries[index];
    if (!place) return;
    keepActiveSession(place.sessionId);
    set({
      ...dockPatch(place.page, write),
      navHistory: { ...h, index },
      currentPage: place.page,
      activeSessionId: place.sessionId,
      settingsReturnPage: place.page === 'settings' ? place.returnPage : get().settingsReturnPage,
    });
  };
  return {
    navHistory: { entries: [first], index: 0 },
    goBack() {
      const { index } = get().navHistory;
      if (index > 0) showAt(index - 1);
    },
    goForward() {
      const { index, entries } = get().navHistory;
      if (index < entries.length - 1) showAt(index + 1);
    },
    forgetSessions(ids) {
      set({ navHistory: withoutSessions(get().navHistory, ids) });
    },
    currentPage: first.page,
    settingsReturnPage: 'welcome',
    activeSessionId: reopened,
    activeWorkspaceId: null,
    newTaskSignal: 0,
    settingsSection: null,
    setAgentMode(mode) {
      write(KEYS.agentMode, mode);
      keepActiveSession(null);
      set({ agentMode: mode, activeSessionId: null, currentPage: 'welcome' });
    },
    setPage(page) {
      const s = get();
      const target: PageId = page === 'session' && !s.activeSessionId ? 'welcome' : page;
      const patch: Partial<UiState> = { currentPage: target, ...dockPatch(target, write) };
      if (target === 'settings') {
        patch.settingsReturnPage = s.currentPage === 'settings' ? s.settingsReturnPage : s.currentPage;
      }
      set(patch);
    },
    setActiveSession(id) {
      keepActiveSession(id);
      set({ activeSessionId: id, currentPage: id ? 'session' : 'welcome' });
    },
    requestNewTask() {
      keepActiveSession(null);
      set((s) => ({ activeSessionId: null, currentPage: 'welcome', newTaskSignal: s.newTaskSignal + 1 }));
    },
    setWorkspacePath(path) {
      const value = path && path.trim() ? path : null;
      write(KEYS.workspacePath, value);
      if (value) recordRecentFolder(value, kv);
      set({ workspacePath: value, activeWorkspaceId: null });
    },
    setActiveWorkspaceId(id) {
      set({ activeWorkspaceId: id });
    },
    requestSettingsSection(section) {
      set({ settingsSection: section });
    },
    openSettings(section) {
      if (section) set({ settingsSection: section });
      get().setPage('settings');
    },
  };
}
