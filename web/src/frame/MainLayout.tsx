// The main layout: sidebar, main view with one page at a time, inspector, bottom dock and toasts.
import { Info, PanelRight, SquareTerminal } from 'lucide-react';
import { useLanguage } from '../i18n';
import { useUi, getUiStore } from '../state/store';
import { slotComponent, slotComponents } from '../pages/registry';
import { NARROW_WIDTH, handleMenuEvent, handleTrayNavigate } from './actions';
import { IconButton } from '../ui/IconButton';
import { BottomDock } from './BottomDock';
import { Inspector } from './Inspector';
import { SessionEventWatcher } from './SessionEventWatcher';
import { NAV, Sidebar } from './Sidebar';
import { useMainLayout } from './useMainLayout';
import './frame.css';

export { NARROW_WIDTH, handleMenuEvent, handleTrayNavigate };

export function MainLayout() {
  const { t } = useLanguage();
  const layout = useMainLayout();
  const { page, shown, narrow } = layout;
  const SettingsWindow = slotComponent('page:settings');
  const PageView = slotComponent(`page:${shown}`);
  const SessionView = slotComponent('page:session');

  return (
    <div className={`layout${narrow ? ' narrow' : ''}`} data-testid="main-layout" ref={layout.layoutRef}>
      <SessionEventWatcher />
      {layout.drawerOpen && <button type="button" className="drawer-backdrop" aria-label={t('close')} onClick={layout.closeDrawer} />}
      {layout.sidebarShown && <Sidebar page={page} narrow={narrow} />}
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
          {layout.keepSession && SessionView && (
            <div hidden>
              <SessionView />
            </div>
          )}
        </main>
        {layout.dockShown && <BottomDock />}
      </div>
      {layout.inspectorShown && <Inspector />}
      {layout.settingsOver && SettingsWindow && <SettingsWindow />}
      {slotComponents('overlay').map((Overlay, i) => (
        <Overlay key={i} />
      ))}
      <Toasts />
    </div>
  );
}

/** The dock's terminal: opened on its tab, or the dock closed when it is open. */
function toggleTerminal(): void {
  const s = getUiStore().getState();
  if (s.bottomDockExpanded) s.toggleBottomPanel();
  else s.setActiveBottomTab('terminal');
}

function ToolLauncher() {
  const { t } = useLanguage();
  const dockExpanded = useUi((s) => s.bottomDockExpanded);
  const inspectorCollapsed = useUi((s) => s.inspectorCollapsed);
  return (
    <div className="tool-launcher">
      <IconButton className={`icon${dockExpanded ? ' active' : ''}`} data-testid="launcher-terminal" label={t('terminal')} onClick={toggleTerminal}>
        <SquareTerminal size={16} />
      </IconButton>
      <IconButton className={`icon${inspectorCollapsed ? '' : ' active'}`} data-testid="launcher-inspector" label={t('inspector')} onClick={() => getUiStore().getState().toggleInspector()}>
        <PanelRight size={16} />
      </IconButton>
    </div>
  );
}

/** "X: X" is shown as "X" once. */
export function toastText(message: string): string {
  const at = message.indexOf(': ');
  if (at > 0 && message.length === at * 2 + 2 && message.slice(0, at) === message.slice(at + 2)) return message.slice(0, at);
  return message;
}

/** Good news, plain news, or (any other type) a failure. */
export function toastKind(type: string): 'success' | 'info' | 'error' {
  return type === 'success' || type === 'info' ? type : 'error';
}

function Toasts() {
  const { t } = useLanguage();
  const toasts = useUi((s) => s.toasts);
  const dismiss = useUi((s) => s.dismissToast);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast ${toastKind(toast.type)}`} role="status" data-testid="toast" data-kind={toastKind(toast.type)}>
          {toastKind(toast.type) === 'info' && <Info size={16} className="toast-icon" aria-hidden="true" />}
          <span>{toastText(t(toast.message))}</span>
          <button type="button" aria-label={t('dismiss')} onClick={() => dismiss(toast.id)}>
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}
