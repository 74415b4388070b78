// The main layout: sidebar, main view with one page at a time, inspector, toasts, and the
// start-up calls and desktop event handlers that live as long as the layout.
import { useEffect } from 'react';
import { api, listen, windowOps } from '../api';
import { LANGUAGES, LANGUAGE_LABELS, useLanguage } from '../i18n';
import { useUi, getUiStore, type PageId } from '../state/store';
import type { Theme } from '../lib/theme';
import { KEYS, writeKey } from '../lib/storage';
import { slotComponent, slotComponents } from '../pages/registry';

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

let startupHealthAsked = false;

/** What the menu bar's items do in the interface; unknown ids are ignored. */
export function handleMenuEvent(id: unknown): void {
  const s = getUiStore().getState();
  switch (id) {
    case 'close_session':
      return s.setActiveSession(null);
    case 'quit_app':
      return void api.quitApp().catch(() => undefined);
    case 'preferences':
      return s.setPage('settings');
    case 'toggle_sidebar':
      return s.toggleSidebar();
    case 'toggle_inspector':
      return s.toggleInspector();
    case 'toggle_terminal':
      return s.toggleBottomPanel();
    case 'new_session':
      if (!s.workspacePath) s.notify('error', 'selectFolderFirst');
      return s.requestNewTask();
    default:
      return;
  }
}

export function handleTrayNavigate(payload: unknown): void {
  const p = payload as { action?: unknown; session_id?: unknown } | null;
  const s = getUiStore().getState();
  if (p?.action === 'new_chat') s.setActiveSession(null);
  else if (p?.action === 'open_session' && typeof p.session_id === 'string' && p.session_id) s.setActiveSession(p.session_id);
}

export function MainLayout() {
  const { t } = useLanguage();
  const page = useUi((s) => s.currentPage);
  const returnPage = useUi((s) => s.settingsReturnPage);
  const sidebarCollapsed = useUi((s) => s.sidebarCollapsed);
  const sidebarWidth = useUi((s) => s.sidebarWidth);
  const inspectorCollapsed = useUi((s) => s.inspectorCollapsed);
  const inspectorWidth = useUi((s) => s.inspectorWidth);
  const activeSessionId = useUi((s) => s.activeSessionId);

  useEffect(() => {
    document.documentElement.setAttribute('data-kestrune-signed-in', 'true');
    void windowOps.mode('main');
    const unsubs: Array<() => void> = [];
    let cancelled = false;
    const keep = (u: () => void) => (cancelled ? u() : unsubs.push(u));
    (async () => {
      try {
        keep(await listen('menu-event', handleMenuEvent));
        keep(await listen('kestrune://tray-navigate', handleTrayNavigate));
        if (!cancelled) await api.frontendListenersReady();
      } catch {
        // start-up calls fail silently
      }
    })();
    api
      .getClosePreference()
      .then((r) => {
        const p = r?.preference;
        if (p === 'minimize_to_tray' || p === 'quit') writeKey(KEYS.closeBehavior, p);
        else if (p === 'ask') writeKey(KEYS.closeBehavior, null);
      })
      .catch(() => undefined);
    if (!startupHealthAsked) {
      startupHealthAsked = true;
      api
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

  useEffect(() => {
    void api.refreshTrayMenu().catch(() => undefined);
  }, [activeSessionId]);

  const shown: PageId = page === 'settings' ? returnPage : page;
  const PageView = slotComponent(`page:${shown}`);
  const InspectorBody = slotComponent('inspector');
  const SidebarBody = slotComponent('sidebar');

  return (
    <div className="layout" data-testid="main-layout">
      {!sidebarCollapsed && (
        <aside className="sidebar" style={{ width: sidebarWidth }} data-testid="sidebar">
          <nav>
            {NAV.map(([id, key]) => (
              <button
                type="button"
                key={id}
                data-testid={`nav-${id}`}
                className={page === id ? 'active' : ''}
                onClick={() => (id === 'welcome' ? getUiStore().getState().requestNewTask() : getUiStore().getState().setPage(id))}
              >
                {t(key)}
              </button>
            ))}
          </nav>
          {SidebarBody && <SidebarBody />}
          <AccountPanel />
        </aside>
      )}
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
      </main>
      {!inspectorCollapsed && (
        <aside className="inspector" style={{ width: inspectorWidth }} data-testid="inspector">
          {InspectorBody ? <InspectorBody /> : <h3>{t('inspector')}</h3>}
        </aside>
      )}
      {slotComponents('overlay').map((Overlay, i) => (
        <Overlay key={i} />
      ))}
      <Toasts />
    </div>
  );
}

function AccountPanel() {
  const { t, language, setLanguage } = useLanguage();
  const theme = useUi((s) => s.theme);
  const setTheme = useUi((s) => s.setTheme);
  return (
    <div className="account-panel">
      <label>
        <span>{t('language')}</span>
        <select data-testid="language-select" value={language} onChange={(e) => setLanguage(e.target.value)}>
          {LANGUAGES.map((code) => (
            <option key={code} value={code}>
              {LANGUAGE_LABELS[code]}
            </option>
          ))}
        </select>
      </label>
      <div className="theme-group" role="radiogroup" aria-label={t('theme')}>
        {(['system', 'light', 'dark'] as Theme[]).map((value) => (
          <button
            type="button"
            role="radio"
            key={value}
            aria-checked={theme === value}
            className={theme === value ? 'active' : ''}
            data-testid={`theme-${value}`}
            title={t(value)}
            onClick={() => setTheme(value)}
          >
            {t(value)}
          </button>
        ))}
      </div>
      <button type="button" className="link" data-testid="logout" onClick={() => window.dispatchEvent(new Event('kestrune-logout'))}>
        {t('logOut')}
      </button>
    </div>
  );
}

function Toasts() {
  const { t } = useLanguage();
  const toasts = useUi((s) => s.toasts);
  const dismiss = useUi((s) => s.dismissToast);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast ${toast.type === 'success' ? 'success' : 'error'}`} role="status" data-testid="toast">
          <span>{t(toast.message)}</span>
          <button type="button" aria-label={t('dismiss')} onClick={() => dismiss(toast.id)}>
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}
