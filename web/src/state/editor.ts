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
  /** Sets the text; the tab is dirty exactly while it differs from the text last read or saved. */
  updateTabContent(id: string, content: string): void;
  /**
   * The file now holds the tab's text (or `saved`, the text a save wrote, when typing went on
   * while it was written: the tab then stays dirty).
   */
  markTabClean(id: string, saved?: string): void;
  /** A saved untitled tab becomes the file it was saved as (id, path and name). */
  renameTab(id: string, path: string, name: string): void;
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
    updateTabContent(id, content) {
      set((s) => ({
        editorTabs: s.editorTabs.map((t) => (t.id === id ? { ...t, content, isDirty: content !== t.originalContent } : t)),
      }));
    },
    markTabClean(id, saved) {
      set((s) => ({
        editorTabs: s.editorTabs.map((t) => {
          if (t.id !== id) return t;
          const originalContent = saved ?? t.content;
          return { ...t, originalContent, isDirty: t.content !== originalContent };
        }),
      }));
    },
    renameTab(id, path, name) {
      set((s) => {
        // Saving over a file that is open in another tab leaves one tab for that path.
        const tabs = s.editorTabs.filter((t) => t.id === id || t.path !== path);
        return {
          editorTabs: tabs.map((t) => (t.id === id ? { ...t, id: path, path, name } : t)),
          activeTabId: s.activeTabId === id || s.activeTabId === path ? path : s.activeTabId,
        };
      });
    },
    openDiffReview(path) {
      set({ diffReviewOpen: true, diffReviewFilePath: path });
    },
    closeDiffReview() {
      set({ diffReviewOpen: false, diffReviewFilePath: null });
    },
  };
}
