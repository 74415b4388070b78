// The main layout's data: the window's width class, which page is shown and which panels are open,
// and the start-up calls and desktop event handlers that live as long as the layout.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../bridge';
import { frameApi } from './api';
import { useUi, getUiStore, TOOL_PAGES, type PageId } from '../state/store';
import { KEYS, writeKey } from '../lib/storage';
import { slotComponent } from '../pages/registry';
import { NARROW_WIDTH, handleMenuEvent, handleTrayNavigate, zoomedWidth } from './actions';
import { onWindowKey } from './shortcuts';
import { revealMainLayout } from './entryTransition';

const DOCK_PAGES: readonly PageId[] = ['welcome', 'session', 'editor'];

let startupHealthAsked = false;

/** The window's width in the page's own pixels, following resizes. */
export function useWindowWidth(): number {
  const [width, setWidth] = useState(zoomedWidth);
  useEffect(() => {
    const onResize = () => setWidth(zoomedWidth());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

/** The native side's start-up calls and the desktop events the layout answers while it lives. */
function useDesktopStartup(): void {
  useEffect(() => {
    document.documentElement.setAttribute('data-kestrune-signed-in', 'true');
    void frameApi.setWindowMode('main');
    const unsubs: Array<() => void> = [];
    let cancelled = false;
    const keep = (u: () => void) => (cancelled ? u() : unsubs.push(u));
    (async () => {
      try {
        keep(await listen('menu-event', handleMenuEvent));
        keep(await listen('kestrune://tray-navigate', handleTrayNavigate));
        if (!cancelled) await frameApi.frontendListenersReady();
      } catch {
        // start-up calls fail silently
      }
    })();
    frameApi
      .getClosePreference()
      .then((r) => {
        const p = r?.preference;
        if (p === 'minimize_to_tray' || p === 'quit') writeKey(KEYS.closeBehavior, p);
        else if (p === 'ask') writeKey(KEYS.closeBehavior, null);
      })
      .catch(() => undefined);
    if (!startupHealthAsked) {
      startupHealthAsked = true;
      frameApi
        .getStartupHealth()
        .then((h) => {
          // Sessions came back after a crash: news, not a failure.
          if (h?.unclean_shutdown === true) getUiStore().getState().notify('info', 'uncleanShutdownNotice');
        })
        .catch(() => undefined);
    }
    return () => {
      cancelled = true;
      for (const u of unsubs) u();
    };
  }, []);

  // The window-wide keys live as long as the layout.
  useEffect(() => {
    window.addEventListener('keydown', onWindowKey);
    return () => window.removeEventListener('keydown', onWindowKey);
  }, []);
}

export function useMainLayout() {
  const page = useUi((s) => s.currentPage);
  const returnPage = useUi((s) => s.settingsReturnPage);
  const sidebarCollapsed = useUi((s) => s.sidebarCollapsed);
  const mobileOpen = useUi((s) => s.mobileSidebarOpen);
  const setMobileOpen = useUi((s) => s.setMobileSidebarOpen);
  const inspectorCollapsed = useUi((s) => s.inspectorCollapsed);
  const dockExpanded = useUi((s) => s.bottomDockExpanded);
  const activeSessionId = useUi((s) => s.activeSessionId);
  const narrow = useWindowWidth() <= NARROW_WIDTH;
  const layoutRef = useRef<HTMLDivElement>(null);

  // The end of the lock screen's hand-over: the layout is revealed.
  useEffect(() => revealMainLayout(), []);
  useDesktopStartup();

  useEffect(() => {
    void frameApi.refreshTrayMenu().catch(() => undefined);
  }, [activeSessionId]);

  // In a narrow window the drawer has done its job once a session or page was picked from it.
  useEffect(() => {
    if (getUiStore().getState().mobileSidebarOpen) setMobileOpen(false);
  }, [activeSessionId, page]);

  // A tool page and the inspector are never open together.
  useEffect(() => {
    if (TOOL_PAGES.includes(page) && !inspectorCollapsed) getUiStore().getState().toggleInspector();
  }, [page, inspectorCollapsed]);

  // Settings opens over the page it came from, which stays rendered behind its window.
  const settingsOver = page === 'settings' && slotComponent('page:settings') !== undefined;
  const shown: PageId = settingsOver ? returnPage : page;
  return {
    layoutRef,
    page,
    shown,
    narrow,
    settingsOver,
    drawerOpen: narrow && mobileOpen,
    closeDrawer: () => setMobileOpen(false),
    sidebarShown: narrow ? mobileOpen : !sidebarCollapsed,
    inspectorShown: !inspectorCollapsed && page !== 'settings',
    dockShown: dockExpanded && page !== 'settings' && DOCK_PAGES.includes(page),
    // An open session's view stays mounted (hidden) behind other pages, so its live state goes on.
    keepSession: activeSessionId !== null && shown !== 'session',
  };
}
