// The editor's open files and the diff review.
import { KEYS } from '../lib/storage';
import { panelTypeOf, type InspectorTab } from './layout';
import { TOOL_PAGES } from './navigation';
import type { SliceContext } from './slice';
import type { UiState } from './store';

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

export interface EditorSlice {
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
}

export function editorSlice({ set, get, write }: SliceContext): EditorSlice {
  return {
    editorTabs: [],
    activeTabId: null,
    diffReviewOpen: false,
    diffReviewFilePath: null,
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
  };
}
