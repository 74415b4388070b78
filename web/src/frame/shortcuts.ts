// The window-wide keys of the main layout. The native window binds none of these, so the page
// answers them wherever the focus is, unless the focused part (the terminal, the code editor)
// already took the key for itself.
import { translate } from '../i18n';
import { getUiStore } from '../state/store';
import { inChat, newSession, toggleSidebarOrDrawer } from './actions';
import { menuTable, matchesShortcut } from './TitleBar';

export type ShortcutAction =
  | 'newChat'
  | 'toggleSidebar'
  | 'toggleInspector'
  | 'commandPalette'
  | 'cycleTranscriptView'
  | 'settings'
  | 'closeSession'
  | 'shortcutsHelp'
  | 'diffTab';

type KeyPress = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>;

// `shift`: true when Shift is needed, false when it must be up, absent when it does not matter.
const TABLE: ReadonlyArray<{ key: string; shift?: boolean; action: ShortcutAction }> = [
  { key: 'n', shift: false, action: 'newChat' },
  { key: 'b', action: 'toggleSidebar' },
  { key: '\\', action: 'toggleInspector' },
  // Ctrl+P in either case, with or without Shift.
  { key: 'p', action: 'commandPalette' },
  { key: 'o', shift: false, action: 'cycleTranscriptView' },
  { key: ',', action: 'settings' },
  { key: 'w', shift: false, action: 'closeSession' },
  { key: '/', action: 'shortcutsHelp' },
  { key: 'd', shift: true, action: 'diffTab' },
];

/** The action of a key press (Ctrl or Cmd, keys as the browser reports them), if it has one. */
export function shortcutAction(e: KeyPress): ShortcutAction | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const key = e.key.toLowerCase();
  const row = TABLE.find((r) => r.key === key && (r.shift === undefined || r.shift === e.shiftKey));
  return row?.action ?? null;
}

export function runShortcut(action: ShortcutAction): void {
  const s = getUiStore().getState();
  switch (action) {
    case 'newChat':
      // A failing create is not reported from the keyboard; a failing workspace lookup is.
      return void newSession(translate('newChat'), null);
    case 'toggleSidebar':
      return toggleSidebarOrDrawer();
    case 'toggleInspector':
      return inChat(() => getUiStore().getState().toggleInspector())();
    case 'commandPalette':
      return s.setCommandPaletteOpen(true);
    case 'cycleTranscriptView':
      return inChat(() => getUiStore().getState().cycleTranscriptView())();
    case 'settings':
      return s.setPage('settings');
    case 'closeSession':
      return s.setActiveSession(null);
    case 'shortcutsHelp':
      return s.setHelpDialog('shortcuts');
    case 'diffTab':
      return inChat(() => getUiStore().getState().setInspectorTab('diff'))();
  }
}

/**
 * The key handler of the main layout: the table above first, then the keys the File and View
 * menus show beside their items (the Edit menu's are the fields' own, the Help menu's is in the
 * table).
 */
export function onWindowKey(e: KeyboardEvent): void {
  if (e.defaultPrevented) return;
  const action = shortcutAction(e);
  if (action) {
    e.preventDefault();
    runShortcut(action);
    return;
  }
  const menus = menuTable(translate);
  const item = [...menus.file, ...menus.view].find((i) => i.shortcut && matchesShortcut(e, i.shortcut));
  if (!item) return;
  e.preventDefault();
  if (!item.disabled) item.run();
}
