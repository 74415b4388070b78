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
export type { KeyValueStore } from '../lib/storage';
import { recordRecentFolder } from '../workspace/recent';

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

/** One attachment of the composer: a file, folder, symbol, selection, git diff or terminal excerpt. */
export interface ContextAttachment {
  id: string;
  type: 'file' | 'folder' | 'symbol' | 'selection' | 'gitdiff' | 'terminal';
  label: string;
  path?: string;
  lineRange?: [number, number];
}
export type ThinkingEffort = 'low' | 'medium' | 'high';

/** One open file of the editor. */
export interface EditorTab {
  id: string;
  path: string;
  name: string;
  content: string;
  originalContent: string;
  isDirty: boolean;
  language: string;
  cursor?: { line: number; column: number };
}

export type TranscriptView = 'normal' | 'verbose' | 'summary';
export type HelpDialog = 'shortcuts' | 'checkUpdates' | 'about';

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
  /** The registered workspace of `workspacePath`, once known; cleared whenever the folder changes. */
  activeWorkspaceId: string | null;
  newTaskSignal: number;
  permissionMode: PermissionMode;
  permissionModeChosen: boolean;
  toasts: Toast[];
  contextAttachments: ContextAttachment[];
  thinkingEnabled: boolean;
  thinkingEffort: ThinkingEffort;
  selectedModelId: string | null;
  collaborationPoolId: string | null;
  /** Adds an attachment; one with the same id is replaced and moves to the end. */
  addContextAttachment(attachment: ContextAttachment): void;
  removeContextAttachment(id: string): void;
  clearContextAttachments(): void;
  setThinkingEnabled(value: boolean): void;
  setThinkingEffort(effort: ThinkingEffort): void;
  /** null clears the choice (the stored key is removed). */
  setSelectedModelId(id: string | null): void;
  transcriptView: TranscriptView;
  helpDialog: HelpDialog | null;
  commandPaletteOpen: boolean;
  mobileSidebarOpen: boolean;
  activeBottomTab: 'terminal';
  setTranscriptView(view: TranscriptView): void;
  /** normal → verbose → summary → normal. */
  cycleTranscriptView(): void;
  setHelpDialog(dialog: HelpDialog | null): void;
  setCommandPaletteOpen(open: boolean): void;
  setMobileSidebarOpen(open: boolean): void;
  setBottomDockExpanded(expanded: boolean): void;
  /** Sets the dock's tab and expands the dock (not stored). */
  setActiveBottomTab(tab: 'terminal'): void;
  /** Stores the mode and returns to the welcome page without an open session. */
  setAgentMode(mode: 'daily' | 'dev'): void;
  setCollaborationPoolId(id: string | null): void;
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
  /** Stores (or removes) the folder, records it as recent and clears `activeWorkspaceId`. */
  setWorkspacePath(path: string | null): void;
  setActiveWorkspaceId(id: string | null): void;
  editorTabs: EditorTab[];
  activeTabId: string | null;
  diffReviewOpen: boolean;
  diffReviewFilePath: string | null;
  /** Opens a file tab (an open tab of the same path is activated, only its cursor replaced). */
  openTab(tab: EditorTab): void;
  closeTab(id: string): void;
  setActiveTab(id: string | null): void;
  openDiffReview(path: string): void;
  closeDiffReview(): void;
  setPermissionMode(mode: PermissionMode): void;
  applyConfigDefaults(config: unknown): void;
  notify(type: string, message: string): void;
  dismissToast(id: string): void;
}

export const TOAST_LIFETIME_MS = 8000;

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
    activeWorkspaceId: null,
    editorTabs: [],
    activeTabId: null,
    diffReviewOpen: false,
    diffReviewFilePath: null,
    newTaskSignal: 0,
    permissionMode: 'ask',
    permissionModeChosen: false,
    toasts: [],
    contextAttachments: [],
    thinkingEnabled: readKey(KEYS.thinkingEnabled, kv) === 'true',
    thinkingEffort: readEnum(readKey(KEYS.thinkingEffort, kv), ['low', 'medium', 'high'] as const, 'medium'),
    selectedModelId: readKey(KEYS.selectedModelId, kv),
    collaborationPoolId: readKey(KEYS.collaborationPoolId, kv),
    addContextAttachment(attachment) {
      set((s) => ({ contextAttachments: [...s.contextAttachments.filter((a) => a.id !== attachment.id), attachment] }));
    },
    removeContextAttachment(id) {
      set((s) => ({ contextAttachments: s.contextAttachments.filter((a) => a.id !== id) }));
    },
    clearContextAttachments() {
      set({ contextAttachments: [] });
    },
    setThinkingEnabled(value) {
      write(KEYS.thinkingEnabled, String(value));
      set({ thinkingEnabled: value });
    },
    setThinkingEffort(effort) {
      write(KEYS.thinkingEffort, effort);
      set({ thinkingEffort: effort });
    },
    setSelectedModelId(id) {
      write(KEYS.selectedModelId, id);
      set({ selectedModelId: id });
    },
    transcriptView: 'normal',
    helpDialog: null,
    commandPaletteOpen: false,
    mobileSidebarOpen: false,
    activeBottomTab: 'terminal',
    setTranscriptView(view) {
      set({ transcriptView: view });
    },
    cycleTranscriptView() {
      const order: TranscriptView[] = ['normal', 'verbose', 'summary'];
      set((s) => ({ transcriptView: order[(order.indexOf(s.transcriptView) + 1) % order.length] }));
    },
    setHelpDialog(dialog) {
      set({ helpDialog: dialog });
    },
    setCommandPaletteOpen(open) {
      set({ commandPaletteOpen: open });
    },
    setMobileSidebarOpen(open) {
      set({ mobileSidebarOpen: open });
    },
    setBottomDockExpanded(expanded) {
      set({ bottomDockExpanded: expanded, bottomPanelCollapsed: !expanded });
    },
    setActiveBottomTab(tab) {
      set({ activeBottomTab: tab, bottomDockExpanded: true, bottomPanelCollapsed: false });
    },
    setAgentMode(mode) {
      write(KEYS.agentMode, mode);
      set({ agentMode: mode, activeSessionId: null, currentPage: 'welcome' });
    },
    setCollaborationPoolId(id) {
      write(KEYS.collaborationPoolId, id ? id : null);
      set({ collaborationPoolId: id ? id : null });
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
    setWorkspacePath(path) {
      const value = path && path.trim() ? path : null;
      write(KEYS.workspacePath, value);
      if (value) recordRecentFolder(value, kv);
      set({ workspacePath: value, activeWorkspaceId: null });
    },
    openTab(tab) {
      const s = get();
      const patch: Partial<UiState> = {};
      if (s.currentPage !== 'editor') {
        const inspectorTab: InspectorTab = s.inspectorTab === 'diff' ? 'diff' : 'files';
        write(KEYS.inspectorTab, inspectorTab);
        write(KEYS.inspectorCollapsed, 'false');
        Object.assign(patch, { inspectorTab, inspectorPanelType: panelTypeOf(inspectorTab), inspectorCollapsed: false });
        if (TOOL_PAGES.includes(s.currentPage)) patch.currentPage = s.activeSessionId ? 'session' : 'welcome';
      }
      const open = s.editorTabs.find((t) => t.path === tab.path);
      if (open) {
        patch.editorTabs = tab.cursor ? s.editorTabs.map((t) => (t === open ? { ...t, cursor: tab.cursor } : t)) : s.editorTabs;
        patch.activeTabId = open.id;
      } else {
        patch.editorTabs = [...s.editorTabs, tab];
        patch.activeTabId = tab.id;
      }
      set(patch);
    },
    closeTab(id) {
      const s = get();
      const at = s.editorTabs.findIndex((t) => t.id === id);
      if (at < 0) return;
      const tabs = s.editorTabs.filter((t) => t.id !== id);
      const active = s.activeTabId === id ? (tabs[at] ?? tabs[tabs.length - 1] ?? null)?.id ?? null : s.activeTabId;
      set({ editorTabs: tabs, activeTabId: active });
    },
    setActiveTab(id) {
      set({ activeTabId: id });
    },
    openDiffReview(path) {
      set({ diffReviewOpen: true, diffReviewFilePath: path });
    },
    closeDiffReview() {
      set({ diffReviewOpen: false, diffReviewFilePath: null });
    },
    setActiveWorkspaceId(id) {
      set({ activeWorkspaceId: id });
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
      const id = newId();
      set((s) => ({ toasts: [...s.toasts, { id, type, message }].slice(-2) }));
      setTimeout(() => get().dismissToast(id), TOAST_LIFETIME_MS);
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
