// What the menus do: the native menu's "menu-event" ids, the tray's navigation requests and the
// title bar's in-window menu items share these actions.
import { sessionApi } from '../session/api';
import { requestSessionSearch } from '../session/searchRequest';
import { frameApi } from './api';
import { queryClient } from '../lib/queryClient';
import { KEYS, writeKey } from '../lib/storage';
import { getUiStore, TOOL_PAGES } from '../state/store';
import { openFolder, workspaceIdForNewSession } from '../workspace/workspaceOps';
import { translate } from '../i18n';

const ui = () => getUiStore().getState();

// At this width or less the sidebar opens as a drawer over the page.
export const NARROW_WIDTH = 980;

/**
 * A new session in the current workspace; without a folder the user is sent to choose one. A
 * failure shows `failureKey`, or the error's own text when none is given; null shows nothing.
 */
export async function newSession(title: string, failureKey?: string | null): Promise<void> {
  const s = ui();
  if (!s.workspacePath) {
    s.notify('error', 'selectFolderFirst');
    s.requestNewTask();
    return;
  }
  try {
    // A refused folder has said why already; no session is made outside it.
    const workspaceId = await workspaceIdForNewSession();
    if (!workspaceId) return;
    const created = await sessionApi.createSession({ title, mode: ui().agentMode, workspace_id: workspaceId });
    await queryClient.invalidateQueries({ queryKey: ['sessions'] });
    if (created?.id) ui().setActiveSession(created.id);
  } catch (error) {
    if (failureKey !== null) ui().notify('error', failureKey ?? (typeof error === 'string' ? error : String(error)));
  }
}

/**
 * The inspector, the dock and the transcript belong to the chat: on a tool page, where none of them
 * is shown, an action on them first goes back to the open session (or the welcome page).
 */
export function inChat(run: () => void): () => void {
  return () => {
    if (TOOL_PAGES.includes(ui().currentPage)) ui().setPage('session');
    run();
  };
}

/** The sidebar, or in a narrow window the drawer that stands in for it. */
export function toggleSidebarOrDrawer(): void {
  const s = ui();
  if (zoomedWidth() <= NARROW_WIDTH) s.setMobileSidebarOpen(!s.mobileSidebarOpen);
  else s.toggleSidebar();
}

/** A search field of the page shown, which Ctrl+F means on that page. */
export const PAGE_SEARCH_SELECTOR = '[data-page-search]';

/**
 * Ctrl+F: a tool page's own search field when it has one; else the sidebar's session search, with
 * the sidebar (or in a narrow window the drawer) shown. That search filters the chats, so on a tool
 * page without a search of its own Ctrl+F first goes back to the chat.
 */
export function findSessions(): void {
  const s = ui();
  if (TOOL_PAGES.includes(s.currentPage)) {
    // The last one shown: the settings window lies over the page it was opened from.
    const own = [...document.querySelectorAll<HTMLInputElement>(PAGE_SEARCH_SELECTOR)].filter((el) => el.offsetParent !== null).at(-1);
    if (own) {
      own.focus();
      own.select();
      return;
    }
    s.setPage('session');
    // Once the chat is drawn: a narrow window closes its drawer when the page changes.
    requestAnimationFrame(() => requestAnimationFrame(openSessionSearch));
    return;
  }
  openSessionSearch();
}

function openSessionSearch(): void {
  const s = ui();
  if (zoomedWidth() <= NARROW_WIDTH) {
    if (!s.mobileSidebarOpen) s.setMobileSidebarOpen(true);
  } else if (s.sidebarCollapsed) {
    s.toggleSidebar();
  }
  requestSessionSearch();
}

export async function openWorkspace(): Promise<void> {
  const chosen = await openFolder();
  if (chosen) ui().setPage('welcome');
}

export const ZOOM = { min: 75, max: 150, step: 10 };

export function currentZoom(): number {
  const raw = Number(document.documentElement.dataset.zoom);
  return Number.isFinite(raw) && raw > 0 ? raw : 100;
}

/** Whole percentages kept within 75..150; 100 means no zoom at all. */
export function clampZoom(value: number): number {
  return Math.min(ZOOM.max, Math.max(ZOOM.min, Math.round(value)));
}

export function setZoom(value: number): void {
  const level = clampZoom(value);
  const root = document.documentElement;
  root.dataset.zoom = String(level);
  root.style.setProperty('zoom', level === 100 ? '' : `${level}%`);
  // The style sheets size the window by the viewport divided by this; the layout measures again.
  root.style.setProperty('--zoom', level === 100 ? '' : String(level / 100));
  window.dispatchEvent(new Event('resize'));
}

/** The window's width in the page's own pixels, which the zoom makes fewer. */
export function zoomedWidth(): number {
  return window.innerWidth / (currentZoom() / 100);
}

export async function toggleFullScreen(): Promise<void> {
  try {
    if (document.fullscreenElement) await document.exitFullscreen();
    else await document.documentElement.requestFullscreen();
  } catch {
    ui().notify('error', `${translate('fullScreen')}: ${translate('failed')}`);
  }
}

/**
 * "previousChat" takes the next entry of the session list and "nextChat" the one before it (the
 * list is newest first), kept within the list; with no open session in the list, the first one.
 */
export function neighbourSession(ids: readonly string[], current: string | null, direction: 'previous' | 'next'): string | null {
  if (ids.length === 0) return null;
  const at = current ? ids.indexOf(current) : -1;
  if (at < 0) return ids[0];
  const next = direction === 'previous' ? Math.min(ids.length - 1, at + 1) : Math.max(0, at - 1);
  return next === at ? null : ids[next];
}

export async function stepSession(direction: 'previous' | 'next'): Promise<void> {
  try {
    const list = await sessionApi.listSessions(200, 0);
    const ids = list.map((s) => s.id).filter((id) => id !== '');
    const target = neighbourSession(ids, ui().activeSessionId, direction);
    if (target) ui().setActiveSession(target);
  } catch {
    // failures are ignored
  }
}

/** The page's own editing command on the focused element. */
export function editCommand(command: 'undo' | 'redo' | 'cut' | 'copy' | 'paste' | 'delete' | 'selectAll'): void {
  try {
    document.execCommand(command);
  } catch {
    // not available in this context
  }
}

export function logoutFromMenu(): void {
  writeKey(KEYS.gateRemember, null);
  window.dispatchEvent(new Event('kestrune-logout'));
}

/** What the native menu's items do in the interface; unknown ids are ignored. */
export function handleMenuEvent(id: unknown): void {
  const s = ui();
  switch (id) {
    case 'new_session':
      return void newSession(translate('newChat'));
    case 'close_session':
      return s.setActiveSession(null);
    case 'open_folder':
      return void openWorkspace();
    case 'quit_app':
      return void frameApi.quitApp().catch(() => undefined);
    case 'find':
      return findSessions();
    case 'preferences':
      return s.setPage('settings');
    case 'toggle_sidebar':
      return s.toggleSidebar();
    case 'toggle_inspector':
      return inChat(() => ui().toggleInspector())();
    case 'toggle_terminal':
      return inChat(() => ui().toggleBottomPanel())();
    case 'normal_view':
      return inChat(() => ui().setTranscriptView('normal'))();
    case 'verbose_view':
      return inChat(() => ui().setTranscriptView('verbose'))();
    case 'summary_view':
      return inChat(() => ui().setTranscriptView('summary'))();
    case 'cmd_palette':
      return s.setCommandPaletteOpen(true);
    case 'shortcuts':
      return s.setHelpDialog('shortcuts');
    case 'about':
      return s.setHelpDialog('about');
    default:
      return;
  }
}

export function handleTrayNavigate(payload: unknown): void {
  const p = payload as { action?: unknown; session_id?: unknown } | null;
  const s = ui();
  if (p?.action === 'new_chat') s.setActiveSession(null);
  else if (p?.action === 'open_session' && typeof p.session_id === 'string' && p.session_id) s.setActiveSession(p.session_id);
}
