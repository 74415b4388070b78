// The window's own title bar: brand, in-window menus, window controls and the close dialog; the
// menus' table, which the window-wide keys and the shortcut lists read too.
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { ArrowLeft, ArrowRight, ChevronDown, ChevronUp, PanelLeft } from 'lucide-react';
import { frameApi } from './api';
import { listen } from '../bridge';
import { useSubscription } from '../lib/useSubscription';
import { useLanguage } from '../i18n';
import type { CloseChoice } from '../lib/storage';
import { useDismiss } from '../lib/dismiss';
import { useModalFocus } from '../lib/modalFocus';
import { slotComponent } from '../pages/registry';
import { IconButton } from '../ui/IconButton';
import { getUiStore, useUi, type NavHistory } from '../state/store';
import {
  ZOOM,
  currentZoom,
  editCommand,
  findSessions,
  inChat,
  logoutFromMenu,
  newSession,
  openWorkspace,
  setZoom,
  stepSession,
  toggleFullScreen,
  toggleSidebarOrDrawer,
} from './actions';
import { useWindowClose } from './useWindowClose';

// The unshifted character of the keys whose character Shift (or Alt) changes, by physical key,
// so that "Ctrl+Shift+=" matches the press that the browser reports as "+".
const CODE_KEYS: Record<string, string> = {
  Equal: '=',
  Minus: '-',
  BracketLeft: '[',
  BracketRight: ']',
  Backquote: '`',
  Slash: '/',
  Backslash: '\\',
  Comma: ',',
  Period: '.',
  Semicolon: ';',
};

/** The key a press stands for as a menu writes it: its unshifted character, or its name. */
function pressedKey(e: { key: string; code?: string }): string[] {
  const keys = [e.key.toLowerCase()];
  const code = e.code ?? '';
  if (CODE_KEYS[code]) keys.push(CODE_KEYS[code]);
  else if (/^Key[A-Z]$/.test(code)) keys.push(code.slice(3).toLowerCase());
  else if (/^Digit\d$/.test(code)) keys.push(code.slice(5));
  return keys;
}

/** Whether the key press is the one a menu shows as `shortcut` ("Ctrl+Shift+N", "Ctrl+O"). */
export function matchesShortcut(
  e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'> & { code?: string },
  shortcut: string,
): boolean {
  const parts = shortcut.split('+');
  // "Ctrl+Shift+=": the last part is the key; a trailing "+" would be the key "+" itself.
  const key = (parts.pop() || '+').toLowerCase();
  const mods = new Set(parts);
  return (
    (e.ctrlKey || e.metaKey) === mods.has('Ctrl') &&
    e.shiftKey === mods.has('Shift') &&
    e.altKey === mods.has('Alt') &&
    pressedKey(e).includes(key)
  );
}

/** Drops separators at either end and doubled ones, left where items were taken out. */
function withoutStraySeparators<T extends { id: string }>(items: T[]): T[] {
  const out = items.filter((item, i) => item.id !== '-' || (i > 0 && items[i - 1].id !== '-'));
  while (out[0]?.id === '-') out.shift();
  while (out.at(-1)?.id === '-') out.pop();
  return out;
}

export interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  run: () => void;
  /** Nothing to do now (Back with nothing to go back to): shown greyed, and its key does nothing. */
  disabled?: boolean;
}

const ui = () => getUiStore().getState();

const canGoBack = (h: NavHistory) => h.index > 0;
const canGoForward = (h: NavHistory) => h.index < h.entries.length - 1;

/**
 * The in-window menus with their items and shortcuts: one table for the title bar, the shortcuts
 * help and the settings window's shortcut list.
 */
export function menuTable(t: (key: string) => string): Record<string, MenuItem[]> {
  const sep: MenuItem = { id: '-', label: '', run: () => undefined };
  return {
    file: [
      { id: 'newSession', label: t('menuNewSession'), shortcut: 'Ctrl+N', run: () => void newSession(t('newChat'), 'noActiveSession') },
      sep,
      // Ctrl+O cycles the transcript view, so this item shows no key.
      { id: 'openWorkspace', label: t('menuOpenFolder'), run: () => void openWorkspace() },
      sep,
      { id: 'closeSession', label: t('menuClose'), shortcut: 'Ctrl+W', run: () => ui().setActiveSession(null) },
      sep,
      { id: 'logout', label: t('logOut'), run: logoutFromMenu },
      { id: 'quitApp', label: t('quitApp'), shortcut: 'Ctrl+Q', run: () => void frameApi.windowAction('quit') },
    ],
    edit: [
      { id: 'undo', label: t('undo'), shortcut: 'Ctrl+Z', run: () => editCommand('undo') },
      { id: 'redo', label: t('redo'), shortcut: 'Ctrl+Y', run: () => editCommand('redo') },
      sep,
      { id: 'cut', label: t('cut'), shortcut: 'Ctrl+X', run: () => editCommand('cut') },
      { id: 'copy', label: t('copy'), shortcut: 'Ctrl+C', run: () => editCommand('copy') },
      { id: 'paste', label: t('paste'), shortcut: 'Ctrl+V', run: () => editCommand('paste') },
      { id: 'delete', label: t('delete'), run: () => editCommand('delete') },
      sep,
      { id: 'selectAll', label: t('selectAll'), shortcut: 'Ctrl+A', run: () => editCommand('selectAll') },
      sep,
      { id: 'preferences', label: t('preferences'), shortcut: 'Ctrl+,', run: () => ui().setPage('settings') },
    ],
    view: [
      { id: 'toggleSidebar', label: t('toggleSidebar'), shortcut: 'Ctrl+B', run: () => ui().toggleSidebar() },
      { id: 'toggleBottomPanel', label: t('toggleBottomPanel'), shortcut: 'Ctrl+J', run: inChat(() => ui().toggleBottomPanel()) },
      {
        id: 'toggleSummary',
        label: t('toggleSummary'),
        run: inChat(() => ui().setTranscriptView(ui().transcriptView === 'summary' ? 'normal' : 'summary')),
      },
      { id: 'openTerminal', label: t('openTerminal'), shortcut: 'Ctrl+`', run: inChat(() => ui().setActiveBottomTab('terminal')) },
      { id: 'toggleFileTree', label: t('toggleFileTree'), shortcut: 'Ctrl+Shift+E', run: inChat(() => ui().setInspectorTab('files')) },
      { id: 'toggleReviewPanel', label: t('toggleReviewPanel'), shortcut: 'Alt+Ctrl+B', run: inChat(() => ui().setInspectorTab('diff')) },
      sep,
      { id: 'browser', label: `${t('browser')} ›`, run: inChat(() => ui().setInspectorTab('browser')) },
      sep,
      // As the native menu's Find and the key: the session search of the sidebar.
      { id: 'find', label: t('find'), shortcut: 'Ctrl+F', run: findSessions },
      sep,
      { id: 'previousChat', label: t('previousChat'), shortcut: 'Ctrl+Shift+[', run: () => void stepSession('previous') },
      { id: 'nextChat', label: t('nextChat'), shortcut: 'Ctrl+Shift+]', run: () => void stepSession('next') },
      // The pages visited inside Kestrune, never the browser's history (which leaves the app).
      { id: 'back', label: t('back'), shortcut: 'Ctrl+[', run: () => ui().goBack(), disabled: !canGoBack(ui().navHistory) },
      { id: 'forward', label: t('forward'), shortcut: 'Ctrl+]', run: () => ui().goForward(), disabled: !canGoForward(ui().navHistory) },
      sep,
      { id: 'zoomIn', label: t('zoomIn'), shortcut: 'Ctrl+Shift+=', run: () => setZoom(currentZoom() + ZOOM.step) },
      { id: 'zoomOut', label: t('zoomOut'), shortcut: 'Ctrl+-', run: () => setZoom(currentZoom() - ZOOM.step) },
      { id: 'actualSize', label: t('actualSize'), shortcut: 'Ctrl+0', run: () => setZoom(100) },
      sep,
      { id: 'fullScreen', label: t('fullScreen'), shortcut: 'F11', run: () => void toggleFullScreen() },
    ],
    help: withoutStraySeparators(
      [
        { id: 'shortcuts', label: t('shortcuts'), shortcut: 'Ctrl+/', run: () => ui().setHelpDialog('shortcuts') },
        sep,
        { id: 'checkUpdates', label: t('checkUpdates'), run: () => ui().setHelpDialog('checkUpdates') },
        { id: 'aboutZuv', label: t('aboutZuv'), run: () => ui().setHelpDialog('about') },
      ].filter((item) => item.id === '-' || slotComponent(`help:${item.id}`) !== undefined),
    ),
  };
}

/** The menus' items that have a key, menu by menu; menus without any are left out. */
export function shortcutGroups(t: (key: string) => string): Array<readonly [string, MenuItem[]]> {
  return Object.entries(menuTable(t))
    .map(([name, items]) => [name, items.filter((item) => item.id !== '-' && item.shortcut)] as const)
    .filter(([, items]) => items.length > 0);
}

/** Whether the native window is maximised, as it tells on each change (a browser's never is). */
function useWindowMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useSubscription(
    () =>
      listen('window-state', (payload) => {
        const value = (payload as { maximized?: unknown } | null)?.maximized;
        if (typeof value === 'boolean') setMaximized(value);
      }),
    [],
  );
  return maximized;
}

export function TitleBar({ signedIn }: { signedIn: boolean }) {
  const { t } = useLanguage();
  const close = useWindowClose(signedIn);
  const maximized = useWindowMaximized();
  const backOpen = useUi((s) => canGoBack(s.navHistory));
  const forwardOpen = useUi((s) => canGoForward(s.navHistory));

  return (
    <header className="titlebar" data-testid="titlebar" onMouseDown={close.onBarMouseDown}>
      <div className="titlebar-brand">
        <span className="brand-mark">K</span>
        <span className="wordmark">Kestrune</span>
      </div>
      {signedIn && (
        <div className="titlebar-nav">
          <IconButton className="icon" data-testid="titlebar-sidebar" label={t('toggleSidebar')} onClick={toggleSidebarOrDrawer}>
            <PanelLeft size={15} />
          </IconButton>
          <IconButton className="icon" data-testid="titlebar-back" label={t('back')} disabled={!backOpen} onClick={() => ui().goBack()}>
            <ArrowLeft size={15} />
          </IconButton>
          <IconButton className="icon" data-testid="titlebar-forward" label={t('forward')} disabled={!forwardOpen} onClick={() => ui().goForward()}>
            <ArrowRight size={15} />
          </IconButton>
        </div>
      )}
      {signedIn && <MenuBar />}
      <div className="titlebar-spacer" />
      <div className="titlebar-controls">
        {signedIn ? (
          <>
            <IconButton label={t('minimize')} onClick={() => void frameApi.windowAction('minimize')}>
              –
            </IconButton>
            <IconButton data-testid="window-maximize" data-maximized={maximized} label={maximized ? t('restoreWindow') : t('maximize')} onClick={() => void frameApi.windowAction('toggle-maximize')}>
              {maximized ? '❐' : '□'}
            </IconButton>
          </>
        ) : (
          <IconButton data-testid="login-settings-button" label={t('loginSettings')} onClick={() => window.dispatchEvent(new Event('kestrune-login-settings'))}>
            ⚙
          </IconButton>
        )}
        <IconButton className="close" data-testid="window-close" label={t('close')} onClick={close.requestClose}>
          ✕
        </IconButton>
      </div>
      {close.dialogOpen && <CloseDialog trayAvailable={close.trayAvailable} onCancel={close.cancelClose} onConfirm={close.confirmClose} />}
    </header>
  );
}

/** The in-window menus: one open at a time, closed by a press outside or Escape. */
function MenuBar() {
  const { t } = useLanguage();
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const menuBar = useRef<HTMLElement>(null);
  useDismiss(openMenu !== null, () => setOpenMenu(null), () => [menuBar.current]);
  const menus = menuTable(t);

  return (
    <nav className="titlebar-menus" ref={menuBar}>
      {Object.entries(menus)
        .filter(([, items]) => items.length > 0)
        .map(([name, items]) => (
          <div className="menu-anchor" key={name}>
            <button
              type="button"
              className="menu-name"
              data-testid={`menu-${name}`}
              onMouseDown={(e) => e.preventDefault()}
              onClick={(e) => {
                e.stopPropagation();
                setOpenMenu(openMenu === name ? null : name);
              }}
            >
              {t(name)}
            </button>
            {openMenu === name && (
              <ScrollingMenu>
                {items.map((item, i) =>
                  item.id === '-' ? (
                    <div className="menu-separator" role="separator" key={`sep-${i}`} />
                  ) : (
                    <button
                      type="button"
                      role="menuitem"
                      key={item.id}
                      disabled={item.disabled}
                      data-testid={`menuitem-${item.id}`}
                      // Keep the focus where it was, so the Edit items act on the focused field.
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => {
                        setOpenMenu(null);
                        item.run();
                      }}
                    >
                      <span>{item.label}</span>
                      {item.shortcut && <kbd>{item.shortcut}</kbd>}
                    </button>
                  ),
                )}
              </ScrollingMenu>
            )}
          </div>
        ))}
    </nav>
  );
}

/**
 * A menu taller than the window scrolls; a band with an arrow at the edge it continues past says
 * so (a press on it scrolls on), and goes once that end is reached.
 */
function ScrollingMenu({ children }: { children: ReactNode }) {
  const { t } = useLanguage();
  const list = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState({ above: false, below: false });
  const measure = () => {
    const el = list.current;
    if (!el) return;
    const next = { above: el.scrollTop > 1, below: el.scrollTop + el.clientHeight < el.scrollHeight - 1 };
    setMore((m) => (m.above === next.above && m.below === next.below ? m : next));
  };
  useLayoutEffect(() => {
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, []);
  const scrollBy = (direction: 1 | -1) => list.current?.scrollBy({ top: direction * (list.current.clientHeight - 48), behavior: 'smooth' });
  return (
    <div className="menu" role="menu" ref={list} onScroll={measure} data-more-above={more.above} data-more-below={more.below}>
      {more.above && (
        <div className="menu-more above" aria-hidden="true" data-testid="menu-more-above" title={t('menuScrollUp')} onMouseDown={(e) => e.preventDefault()} onClick={() => scrollBy(-1)}>
          <ChevronUp size={14} />
        </div>
      )}
      {children}
      {more.below && (
        <div className="menu-more below" aria-hidden="true" data-testid="menu-more-below" title={t('menuScrollDown')} onMouseDown={(e) => e.preventDefault()} onClick={() => scrollBy(1)}>
          <ChevronDown size={14} />
        </div>
      )}
    </div>
  );
}

interface CloseDialogProps {
  trayAvailable: boolean;
  onCancel(): void;
  onConfirm(choice: CloseChoice, remember: boolean): void;
}

function CloseDialog({ trayAvailable, onCancel, onConfirm }: CloseDialogProps) {
  const { t } = useLanguage();
  const [choice, setChoice] = useState<CloseChoice>('quit');
  // Remembering is the user's choice: nothing is ticked for them.
  const [remember, setRemember] = useState(false);
  const confirm = () => onConfirm(choice, remember);

  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, onCancel);

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        ref={dialog}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="close-dialog-title"
        data-testid="close-dialog"
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !(e.target instanceof HTMLButtonElement)) confirm();
        }}
      >
        <h2 id="close-dialog-title">{t('closePrompt')}</h2>
        <p>{t('closeChoice')}</p>
        <label className={trayAvailable ? '' : 'disabled'}>
          <input
            type="radio"
            name="close-choice"
            disabled={!trayAvailable}
            checked={choice === 'minimize_to_tray'}
            onChange={() => setChoice('minimize_to_tray')}
          />
          <span>
            {t('trayOption')}
            <small>{trayAvailable ? t('trayOptionHint') : t('systemTrayUnavailable')}</small>
          </span>
        </label>
        <label>
          <input type="radio" name="close-choice" checked={choice === 'quit'} onChange={() => setChoice('quit')} />
          <span>
            {t('quitOption')}
            <small>{t('quitOptionHint')}</small>
          </span>
        </label>
        <label className="remember">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          {t('dontAskAgain')}
        </label>
        <div className="dialog-actions">
          <button type="button" data-testid="close-cancel" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="primary" data-testid="close-confirm" data-autofocus onClick={confirm}>
            {t('confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
