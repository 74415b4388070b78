// The interface's one state store. Persisted fields are read once when the interface loads.
import { createStore, useStore } from 'zustand';
import {
  INSPECTOR_WIDTH,
  KEYS,
  SIDEBAR_WIDTH,
  dockHeightLimits,
  readClamped,
  readEnum,
  readKey,
  writeKey,
  type KeyValueStore,
} from '../lib/storage';
import { applyTheme, type Theme } from '../lib/theme';

export const PAGES = [
  'welcome', 'session', 'editor', 'search', 'git', 'source-control', 'mcp', 'integrations', 'projects',
  'artifacts', 'models', 'skills', 'automation', 'settings',
] as const;
export type PageId = (typeof PAGES)[number];
export const TOOL_PAGES: readonly PageId[] = [
  'projects', 'artifacts', 'models', 'skills', 'automation', 'integrations', 'settings', 'search',
  'source-control', 'git', 'mcp',
];
export const INSPECTOR_TABS = ['files', 'context', 'session', 'diff', 'tasks', 'subagents', 'browser', 'git', 'terminal'] as const;
export type InspectorTab = (typeof INSPECTOR_TABS)[number];
export type PanelType = 'workbench' | 'review' | 'browser' | 'info';
const PERMISSION_MODES = ['ask', 'auto_accept', 'plan', 'auto', 'bypass'] as const;
export type PermissionMode = (typeof PERMISSION_MODES)[number];

export function panelTypeOf(tab: InspectorTab): PanelType {
  return tab === 'files' ? 'workbench' : tab === 'diff' ? 'review' : tab === 'browser' ? 'browser' : 'info';
}

export interface Toast {
  id: string;
  type: string;
  message: string;
}

export interface Layout {
  sidebarCollapsed: boolean;
  sidebarWidth: number;
  inspectorCollapsed: boolean;
  inspectorTab: InspectorTab;
  inspectorPanelType: PanelType;
  inspectorWidth: number;
  inspectorMaximized: boolean;
  bottomPanelCollapsed: boolean;
  bottomDockExpanded: boolean;
  bottomDockHeight: number;
  theme: Theme;
  agentMode: 'daily' | 'dev';
  workspacePath: string | null;
}

/** The persisted part of the state, read from storage with defaults and clamps. */
export function loadLayout(windowHeight: number, store?: KeyValueStore | null): Layout {
  const read = (key: string) => readKey(key, store);
  const tab = readEnum(read(KEYS.inspectorTab), INSPECTOR_TABS, 'files');
  const widthRaw = read(KEYS.inspectorWidth) ?? read(`${KEYS.inspectorWidth}.${panelTypeOf(tab)}`);
  const dock = read(KEYS.bottomCollapsed);
  const dockLimits = dockHeightLimits(windowHeight);
  return {
    sidebarCollapsed: read(KEYS.sidebarCollapsed) === 'true',
    sidebarWidth: readClamped(read(KEYS.sidebarWidth), SIDEBAR_WIDTH.fallback, SIDEBAR_WIDTH.min, SIDEBAR_WIDTH.max),
    inspectorCollapsed: read(KEYS.inspectorCollapsed) !== 'false',
    inspectorTab: tab,
    inspectorPanelType: panelTypeOf(tab),
    inspectorWidth: readClamped(widthRaw, INSPECTOR_WIDTH.fallback, INSPECTOR_WIDTH.min, INSPECTOR_WIDTH.max),
    inspectorMaximized: read(KEYS.inspectorMaximized) === 'true',
    bottomPanelCollapsed: dock === 'true',
    bottomDockExpanded: dock === 'false',
    bottomDockHeight: readClamped(read(KEYS.bottomHeight), dockLimits.fallback, dockLimits.min, dockLimits.max),
    // Stored unchanged: a value other than the three shows as light.
    theme: (read(KEYS.theme) ?? 'light') as Theme,
    agentMode: readEnum(read(KEYS.agentMode), ['daily', 'dev'] as const, 'daily'),
    workspacePath: read(KEYS.workspacePath),
  };
}

export interface UiState extends Layout {
  currentPage: PageId;
  settingsReturnPage: PageId;
  activeSessionId: string | null;
  newTaskSignal: number;
  permissionMode: PermissionMode;
  permissionModeChosen: boolean;
  toasts: Toast[];
  setPage(page: PageId): void;
  setActiveSession(id: string | null): void;
  requestNewTask(): void;
  toggleSidebar(): void;
  setSidebarWidth(width: number): void;
  toggleInspector(): void;
  setInspectorTab(tab: InspectorTab): void;
  setInspectorWidth(width: number): void;
  setInspectorMaximized(value: boolean): void;
  toggleBottomPanel(): void;
  setBottomDockHeight(height: number, windowHeight: number): void;
  setTheme(theme: Theme): void;
  setPermissionMode(mode: PermissionMode): void;
  applyConfigDefaults(config: unknown): void;
  notify(type: string, message: string): void;
  dismissToast(id: string): void;
}

function newId(): string {
  return globalThis.crypto?.randomUUID?.() ?? Math.random().toString(36).slice(2);
}

export function createUiStore(layout: Layout, kv?: KeyValueStore | null) {
  const write = (key: string, value: string | null) => writeKey(key, value, kv);
  return createStore<UiState>()((set, get) => ({
    ...layout,
    currentPage: 'welcome',
    settingsReturnPage: 'welcome',
    activeSessionId: null,
    newTaskSignal: 0,
    permissionMode: 'ask',
    permissionModeChosen: false,
    toasts: [],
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
      set({ activeSessionId: id, currentPage: id ? 'session' : 'welcome' });
    },
    requestNewTask() {
      set((s) => ({ activeSessionId: null, currentPage: 'welcome', newTaskSignal: s.newTaskSignal + 1 }));
    },
    toggleSidebar() {
      const next = !get().sidebarCollapsed;
      write(KEYS.sidebarCollapsed, String(next));
      set({ sidebarCollapsed: next });
    },
    setSidebarWidth(width) {
      const w = readClamped(String(width), SIDEBAR_WIDTH.fallback, SIDEBAR_WIDTH.min, SIDEBAR_WIDTH.max);
      write(KEYS.sidebarWidth, String(w));
      set({ sidebarWidth: w });
    },
    toggleInspector() {
      const s = get();
      const next = !s.inspectorCollapsed;
      write(KEYS.inspectorCollapsed, String(next));
      set(next ? { inspectorCollapsed: true } : { inspectorCollapsed: false, inspectorPanelType: panelTypeOf(s.inspectorTab) });
    },
    setInspectorTab(tab) {
      write(KEYS.inspectorTab, tab);
      write(KEYS.inspectorCollapsed, 'false');
      set({ inspectorTab: tab, inspectorPanelType: panelTypeOf(tab), inspectorCollapsed: false });
    },
    setInspectorWidth(width) {
      const w = readClamped(String(width), INSPECTOR_WIDTH.fallback, INSPECTOR_WIDTH.min, INSPECTOR_WIDTH.max);
      write(KEYS.inspectorWidth, String(w));
      set({ inspectorWidth: w });
    },
    setInspectorMaximized(value) {
      write(KEYS.inspectorMaximized, String(value));
      set({ inspectorMaximized: value });
    },
    toggleBottomPanel() {
      const expanded = !get().bottomDockExpanded;
      write(KEYS.bottomCollapsed, String(!expanded));
      set({ bottomDockExpanded: expanded, bottomPanelCollapsed: !expanded });
    },
    setBottomDockHeight(height, windowHeight) {
      const l = dockHeightLimits(windowHeight);
      const h = readClamped(String(height), l.fallback, l.min, l.max);
      write(KEYS.bottomHeight, String(h));
      set({ bottomDockHeight: h });
    },
    setTheme(theme) {
      write(KEYS.theme, theme);
      applyTheme(theme);
      set({ theme });
    },
    setPermissionMode(mode) {
      set({ permissionMode: mode, permissionModeChosen: true });
    },
    applyConfigDefaults(config) {
      if (get().permissionModeChosen) return;
      const mode = (config as { defaults?: { permission_mode?: unknown } } | null)?.defaults?.permission_mode;
      if (typeof mode === 'string' && (PERMISSION_MODES as readonly string[]).includes(mode)) {
        set({ permissionMode: mode as PermissionMode });
      }
    },
    notify(type, message) {
      // At most two toasts on screen: the oldest goes first.
      set((s) => ({ toasts: [...s.toasts, { id: newId(), type, message }].slice(-2) }));
    },
    dismissToast(id) {
      set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
    },
  }));
}

export type UiStore = ReturnType<typeof createUiStore>;

let uiStore: UiStore | null = null;

export function initUiStore(): UiStore {
  uiStore = createUiStore(loadLayout(typeof window === 'undefined' ? 800 : window.innerHeight));
  return uiStore;
}

export function getUiStore(): UiStore {
  return uiStore ?? initUiStore();
}

export function useUi<T>(selector: (s: UiState) => T): T {
  return useStore(getUiStore(), selector);
}
