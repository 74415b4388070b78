// The frame's layout: sidebar, inspector and dock sizes and states, the theme, the agent mode and
// the workspace folder. Persisted; read once when the interface loads, with defaults and clamps.
import {
  INSPECTOR_WIDTH,
  KEYS,
  SIDEBAR_WIDTH,
  dockHeightLimits,
  readClamped,
  readEnum,
  readKey,
  type KeyValueStore,
} from '../lib/storage';
import { applyTheme, type Theme } from '../lib/theme';
import type { SliceContext } from './slice';

export const INSPECTOR_TABS = ['files', 'context', 'session', 'diff', 'tasks', 'subagents', 'browser', 'git', 'terminal'] as const;
export type InspectorTab = (typeof INSPECTOR_TABS)[number];
export type PanelType = 'workbench' | 'review' | 'browser' | 'info';

export function panelTypeOf(tab: InspectorTab): PanelType {
  return tab === 'files' ? 'workbench' : tab === 'diff' ? 'review' : tab === 'browser' ? 'browser' : 'info';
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

export interface LayoutSlice {
  mobileSidebarOpen: boolean;
  activeBottomTab: 'terminal';
  setMobileSidebarOpen(open: boolean): void;
  setBottomDockExpanded(expanded: boolean): void;
  /** Sets the dock's tab and expands the dock (not stored). */
  setActiveBottomTab(tab: 'terminal'): void;
  toggleSidebar(): void;
  setSidebarWidth(width: number): void;
  toggleInspector(): void;
  setInspectorTab(tab: InspectorTab): void;
  setInspectorWidth(width: number): void;
  setInspectorMaximized(value: boolean): void;
  toggleBottomPanel(): void;
  setBottomDockHeight(height: number, windowHeight: number): void;
  setTheme(theme: Theme): void;
}

export function layoutSlice({ set, get, write }: SliceContext): LayoutSlice {
  return {
    mobileSidebarOpen: false,
    activeBottomTab: 'terminal',
    setMobileSidebarOpen(open) {
      set({ mobileSidebarOpen: open });
    },
    setBottomDockExpanded(expanded) {
      set({ bottomDockExpanded: expanded, bottomPanelCollapsed: !expanded });
    },
    setActiveBottomTab(tab) {
      set({ activeBottomTab: tab, bottomDockExpanded: true, bottomPanelCollapsed: false });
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
  };
}
