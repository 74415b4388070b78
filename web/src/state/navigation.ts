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
}

// The open session is kept in the page's session storage, so a reload returns to it while a new
// start of the app begins on the welcome page.
function keepActiveSession(id: string | null): void {
  writeSessionKey(KEYS.activeSessionId, id);
}

export function navigationSlice({ set, get, write, kv }: SliceContext): NavigationSlice {
  const reopened = readSessionKey(KEYS.activeSessionId);
  return {
    currentPage: reopened ? 'session' : 'welcome',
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
      const patch: Partial<UiState> = { currentPage: target };
      if (TOOL_PAGES.includes(target)) {
        patch.bottomPanelCollapsed = true;
        patch.bottomDockExpanded = false;
        write(KEYS.bottomCollapsed, 'true');
      }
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
