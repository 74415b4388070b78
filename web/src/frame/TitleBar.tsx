// The window's own title bar: brand, in-window menus, window controls and the close decision.
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { api, listen, windowOps } from '../api';
import { useLanguage } from '../i18n';
import { KEYS, readCloseChoice, writeKey, type CloseChoice } from '../lib/storage';
import { getUiStore } from '../state/store';

/** Stores the close choice natively; the local copy follows only once that was accepted. */
export async function storeCloseChoice(choice: CloseChoice | null): Promise<void> {
  try {
    await api.setClosePreference(choice ?? 'ask');
    writeKey(KEYS.closeBehavior, choice);
  } catch {
    // local copy unchanged
  }
}

const INTERACTIVE = 'button, a, input, select, textarea, [role="menu"], [role="dialog"]';

interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  run: () => void;
}

export function TitleBar({ signedIn }: { signedIn: boolean }) {
  const { t } = useLanguage();
  const [dialog, setDialog] = useState(false);
  const [trayAvailable, setTrayAvailable] = useState(false);
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;

  useEffect(() => {
    api
      .getTrayStatus()
      .then((s) => setTrayAvailable(s?.available === true))
      .catch(() => setTrayAvailable(false));
  }, []);

  const requestClose = () => {
    if (!signedInRef.current) return void windowOps.action('quit');
    const choice = readCloseChoice();
    if (choice === 'minimize_to_tray') return void windowOps.action('close');
    if (choice === 'quit') return void windowOps.action('quit');
    setDialog(true);
  };
  const requestCloseRef = useRef(requestClose);
  requestCloseRef.current = requestClose;

  useEffect(() => {
    let stop: (() => void) | null = null;
    let cancelled = false;
    listen('desktop-close-requested', () => requestCloseRef.current())
      .then((u) => (cancelled ? u() : (stop = u)))
      .catch(() => undefined);
    return () => {
      cancelled = true;
      stop?.();
    };
  }, []);

  useEffect(() => {
    if (!openMenu) return;
    const close = () => setOpenMenu(null);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [openMenu]);

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest(INTERACTIVE)) return;
    if (e.detail === 2) {
      if (signedInRef.current) void windowOps.action('toggle-maximize');
    } else if (e.detail === 1) {
      void windowOps.action('drag');
    }
  };

  const ui = () => getUiStore().getState();
  const menus: Record<string, MenuItem[]> = {
    file: [
      { id: 'closeSession', label: t('menuClose'), shortcut: 'Ctrl+W', run: () => ui().setActiveSession(null) },
      {
        id: 'logout',
        label: t('logOut'),
        run: () => {
          writeKey(KEYS.gateRemember, null);
          window.dispatchEvent(new Event('kestrune-logout'));
        },
      },
      { id: 'quitApp', label: t('quitApp'), shortcut: 'Ctrl+Q', run: () => void windowOps.action('quit') },
    ],
    edit: [{ id: 'preferences', label: t('preferences'), shortcut: 'Ctrl+,', run: () => ui().setPage('settings') }],
    view: [
      { id: 'toggleSidebar', label: t('toggleSidebar'), shortcut: 'Ctrl+B', run: () => ui().toggleSidebar() },
      { id: 'toggleBottomPanel', label: t('toggleBottomPanel'), shortcut: 'Ctrl+J', run: () => ui().toggleBottomPanel() },
      { id: 'find', label: t('search'), shortcut: 'Ctrl+F', run: () => ui().setPage('search') },
    ],
    help: [],
  };

  return (
    <header className="titlebar" data-testid="titlebar" onMouseDown={onMouseDown}>
      <div className="titlebar-brand">
        <span className="brand-mark">K</span>
        <span className="wordmark">Kestrune</span>
      </div>
      {signedIn && (
        <nav className="titlebar-menus">
          {Object.entries(menus).map(([name, items]) => (
            <div className="menu-anchor" key={name}>
              <button
                type="button"
                className="menu-name"
                data-testid={`menu-${name}`}
                onClick={(e) => {
                  e.stopPropagation();
                  setOpenMenu(openMenu === name ? null : name);
                }}
              >
                {t(name)}
              </button>
              {openMenu === name && items.length > 0 && (
                <div className="menu" role="menu">
                  {items.map((item) => (
                    <button type="button" role="menuitem" key={item.id} onClick={item.run}>
                      <span>{item.label}</span>
                      {item.shortcut && <kbd>{item.shortcut}</kbd>}
                    </button>
                  ))}
                </div>
              )}
            </div>
          ))}
        </nav>
      )}
      <div className="titlebar-spacer" />
      <div className="titlebar-controls">
        {signedIn ? (
          <>
            <button type="button" aria-label={t('minimize')} title={t('minimize')} onClick={() => void windowOps.action('minimize')}>
              –
            </button>
            <button
              type="button"
              aria-label={t('maximize')}
              title={t('maximize')}
              onClick={() => void windowOps.action('toggle-maximize')}
            >
              □
            </button>
          </>
        ) : (
          <button
            type="button"
            data-testid="login-settings-button"
            aria-label={t('loginSettings')}
            title={t('loginSettings')}
            onClick={() => window.dispatchEvent(new Event('kestrune-login-settings'))}
          >
            ⚙
          </button>
        )}
        <button type="button" className="close" data-testid="window-close" aria-label={t('close')} title={t('close')} onClick={requestClose}>
          ✕
        </button>
      </div>
      {dialog && <CloseDialog trayAvailable={trayAvailable} onDone={() => setDialog(false)} />}
    </header>
  );
}

function CloseDialog({ trayAvailable, onDone }: { trayAvailable: boolean; onDone: () => void }) {
  const { t } = useLanguage();
  const [choice, setChoice] = useState<CloseChoice>('quit');
  const [remember, setRemember] = useState(true);

  const confirm = () => {
    void storeCloseChoice(remember ? choice : null);
    onDone();
    void windowOps.action(choice === 'minimize_to_tray' ? 'close' : 'quit');
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onDone();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onDone]);

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onDone()}>
      <div
        className="dialog"
        role="dialog"
        aria-modal="true"
        data-testid="close-dialog"
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !(e.target instanceof HTMLButtonElement)) confirm();
        }}
      >
        <h2>{t('closePrompt')}</h2>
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
          <button type="button" data-testid="close-cancel" onClick={onDone}>
            {t('cancel')}
          </button>
          <button type="button" className="primary" onClick={confirm}>
            {t('confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
