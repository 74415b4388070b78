// The interface's one state store, put together from its concerns: the layout (persisted, read
// once when the interface loads), navigation, the composer's choices, the editor, and notices.
import { createStore, useStore } from 'zustand';
import { writeKey, type KeyValueStore } from '../lib/storage';
import { composerSlice, type ComposerSlice } from './composer';
import { editorSlice, type EditorSlice } from './editor';
import { layoutSlice, loadLayout, type Layout, type LayoutSlice } from './layout';
import { locationOf, navigationSlice, recordLocation, type NavigationSlice } from './navigation';
import { noticesSlice, type NoticesSlice } from './notices';
import type { SliceContext } from './slice';

export type { KeyValueStore } from '../lib/storage';
export type { ContextAttachment, PermissionMode, ThinkingEffort } from './composer';
export { sessionModelOf } from './composer';
export type { EditorTab } from './editor';
export { INSPECTOR_TABS, loadLayout, panelTypeOf, type InspectorTab, type Layout, type PanelType } from './layout';
export { PAGES, TOOL_PAGES, type NavHistory, type NavLocation, type PageId } from './navigation';
export { TOAST_LIFETIME_MS, type HelpDialog, type Toast, type TranscriptView } from './notices';

export type UiState = Layout & LayoutSlice & NavigationSlice & ComposerSlice & EditorSlice & NoticesSlice;

export function createUiStore(layout: Layout, kv?: KeyValueStore | null) {
  const store = createStore<UiState>()((set, get) => {
    const ctx: SliceContext = { set, get, kv, write: (key, value) => writeKey(key, value, kv) };
    return {
      ...layout,
      ...layoutSlice(ctx),
      ...navigationSlice(ctx),
      ...composerSlice(ctx),
      ...editorSlice(ctx),
      ...noticesSlice(ctx),
    };
  });
  // Every way of changing the page (menus, keys, the sidebar, the palette, the tray) goes into the
  // history, so Back retraces them all.
  store.subscribe((s, prev) => {
    if (s.currentPage === prev.currentPage && s.activeSessionId === prev.activeSessionId && s.settingsReturnPage === prev.settingsReturnPage) return;
    const next = recordLocation(s.navHistory, locationOf(s));
    if (next !== s.navHistory) store.setState({ navHistory: next });
  });
  return store;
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
