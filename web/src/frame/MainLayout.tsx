// The main layout: sidebar, main view with one page at a time, inspector, bottom dock, toasts,
// and the start-up calls and desktop event handlers that live as long as the layout.
import { useEffect, useRef, useState } from 'react';
import { PanelRight, SquareTerminal } from 'lucide-react';
import { listen } from '../bridge';
import { frameApi } from './api';
import { useLanguage } from '../i18n';
import { useUi, getUiStore, TOOL_PAGES, type PageId } from '../state/store';
import { KEYS, writeKey } from '../lib/storage';
import { slotComponent, slotComponents } from '../pages/registry';
import { NARROW_WIDTH, handleMenuEvent, handleTrayNavigate } from './actions';
import { onWindowKey } from './shortcuts';
import { BottomDock } from './BottomDock';
import { Inspector } from './Inspector';
import { Separator } from './Separator';
import { SessionEventWatcher } from './SessionEventWatcher';
import { UserMenu } from './UserMenu';
import { revealMainLayout } from './entryTransition';
import './frame.css';

export { NARROW_WIDTH, handleMenuEvent, handleTrayNavigate };

const NAV: ReadonlyArray<readonly [PageId, string]> = [
  ['welcome', 'newChat'],
  ['projects', 'projects'],
  ['search', 'search'],
  ['source-control', 'sourceControl'],
  ['models', 'models'],
  ['skills', 'skills'],
  ['integrations', 'integrations'],
  ['automation', 'automation'],
  ['artifacts', 'artifacts'],
  ['settings', 'settings'],
];

const DOCK_PAGES: readonly PageId[] = ['welcome', 'session', 'editor'];

let startupHealthAsked = false;

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

export function MainLayout() {
  const { t } = useLanguage();
  const page = useUi((s) => s.currentPage);
  const returnPage = useUi((s) => s.settingsReturnPage);
  const sidebarCollapsed = useUi((s) => s.sidebarCollapsed);
  const sidebarWidth = useUi((s) => s.sidebarWidth);
  const setSidebarWidth = useUi((s) => s.setSidebarWidth);
  const mobileOpen = useUi((s) => s.mobileSidebarOpen);
  const setMobileOpen = useUi((s) => s.setMobileSidebarOpen);
  const inspectorCollapsed = useUi((s) => s.inspectorCollapsed);
  const dockExpanded = useUi((s) => s.bottomDockExpanded);
  const activeSessionId = useUi((s) => s.activeSessionId);
  const [liveSidebar, setLiveSidebar] = useState<number | null>(null);
  const narrow = useWindowWidth() <= NARROW_WIDTH;
  const layoutRef = useRef<HTMLDivElement>(null);

  // The end of the lock screen's hand-over: the layout is revealed.
  useEffect(() => revealMainLayout(layoutRef.current), []);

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
          if (h?.unclean_shutdown === true) getUiStore().getState().notify('error', 'uncleanShutdownNotice');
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
  const SettingsWindow = slotComponent('page:settings');
  const shown: PageId = page === 'settings' && SettingsWindow ? returnPage : page;
  const PageView = slotComponent(`page:${shown}`);
  const SessionView = slotComponent('page:session');
  const SidebarBody = slotComponent('sidebar');
  const sidebarShown = narrow ? mobileOpen : !sidebarCollapsed;
  const inspectorShown = !inspectorCollapsed && page !== 'settings';
  const dockShown = dockExpanded && page !== 'settings' && DOCK_PAGES.includes(page);
  // An open session's view stays mounted (hidden) behind other pages, so its live state goes on.
  const keepSession = activeSessionId !== null && shown !== 'session' && SessionView !== undefined;

  const navigate = (id: PageId) => {
    const s = getUiStore().getState();
    if (id === 'welcome') s.requestNewTask();
    else s.setPage(id);
    if (narrow) s.setMobileSidebarOpen(false);
  };

  return (
    <div className={`layout${narrow ? ' narrow' : ''}`} data-testid="main-layout" ref={layoutRef}>
      <SessionEventWatcher />
      {narrow && mobileOpen && <button type="button" className="drawer-backdrop" aria-label={t('close')} onClick={() => setMobileOpen(false)} />}
      {sidebarShown && (
        <aside className={`sidebar${narrow ? ' drawer' : ''}`} style={{ width: liveSidebar ?? sidebarWidth }} data-testid="sidebar">
          <nav>
            {NAV.map(([id, key]) => (
              <button
                type="button"
                key={id}
                data-testid={`nav-${id}`}
                className={page === id ? 'active' : ''}
                onClick={() => navigate(id)}
              >
                {t(key)}
              </button>
            ))}
          </nav>
          <div className="sidebar-body">{SidebarBody && <SidebarBody />}</div>
          <UserMenu />
          {!narrow && (
            <Separator
              target="sidebar"
              size={liveSidebar ?? sidebarWidth}
              label={t('resizeSidebar')}
              origin={() => ({ left: 0, bottom: 0 })}
              onLive={setLiveSidebar}
              onCommit={(w) => {
                setLiveSidebar(null);
                setSidebarWidth(w);
              }}
            />
          )}
        </aside>
      )}
      <div className="work-area">
        {/* Inside a session too: with the inspector or the dock closed, these bring them back. */}
        {(shown === 'welcome' || shown === 'session') && <ToolLauncher />}
        <main className="main-view" data-page={shown} data-testid="main-view">
          {PageView ? (
            <PageView />
          ) : (
            <div className="empty-state" data-testid="empty-state">
              <h2>{t(NAV.find(([id]) => id === shown)?.[1] ?? 'welcome')}</h2>
              <p>{t('pageComingSoon')}</p>
              <p className="muted">{t('pageComingSoonDescription')}</p>
            </div>
          )}
          {keepSession && (
            <div hidden>
              <SessionView />
            </div>
          )}
        </main>
        {dockShown && <BottomDock />}
      </div>
      {inspectorShown && <Inspector />}
      {page === 'settings' && SettingsWindow && <SettingsWindow />}
      {slotComponents('overlay').map((Overlay, i) => (
        <Overlay key={i} />
      ))}
      <Toasts />
    </div>
  );
}

function ToolLauncher() {
  const { t } = useLanguage();
  const dockExpanded = useUi((s) => s.bottomDockExpanded);
  const inspectorCollapsed = useUi((s) => s.inspectorCollapsed);
  return (
    <div className="tool-launcher">
      <button
        type="button"
        className={`icon${dockExpanded ? ' active' : ''}`}
        data-testid="launcher-terminal"
        aria-label={t('terminal')}
        title={t('terminal')}
        onClick={() => {
          const s = getUiStore().getState();
          if (s.bottomDockExpanded) s.toggleBottomPanel();
          else s.setActiveBottomTab('terminal');
        }}
      >
        <SquareTerminal size={16} />
      </button>
      <button
        type="button"
        className={`icon${inspectorCollapsed ? '' : ' active'}`}
        data-testid="launcher-inspector"
        aria-label={t('inspector')}
        title={t('inspector')}
        onClick={() => getUiStore().getState().toggleInspector()}
      >
        <PanelRight size={16} />
      </button>
    </div>
  );
}

/** "X: X" is shown as "X" once. */
export function toastText(message: string): string {
  const at = message.indexOf(': ');
  if (at > 0 && message.length === at * 2 + 2 && message.slice(0, at) === message.slice(at + 2)) return message.slice(0, at);
  return message;
}

function Toasts() {
  const { t } = useLanguage();
  const toasts = useUi((s) => s.toasts);
  const dismiss = useUi((s) => s.dismissToast);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast ${toast.type === 'success' ? 'success' : 'error'}`} role="status" data-testid="toast">
          <span>{toastText(t(toast.message))}</span>
          <button type="button" aria-label={t('dismiss')} onClick={() => dismiss(toast.id)}>
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}
