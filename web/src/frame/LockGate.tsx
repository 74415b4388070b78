// The lock gate: the interface's root. Decides between the lock screen and the main layout.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { listen } from '../bridge';
import { frameApi } from './api';
import { LANGUAGES, LANGUAGE_LABELS, useLanguage } from '../i18n';
import { useDismiss } from '../lib/dismiss';
import { KEYS, readSessionKey, writeSessionKey } from '../lib/storage';
import { applyConfigDefaults } from './configDefaults';
import { getUiStore, useUi } from '../state/store';
import { ConnectionBar, useConnectionLost } from './ConnectionBar';
import { TitleBar } from './TitleBar';
import { PageTooltips } from './PageTooltips';
import { useLockForm } from './useLockForm';
import './entry.css';

export type GateState = 'checking' | 'setup' | 'unlock' | 'main';

export function LockGate({ main }: { main: ReactNode }) {
  // A page that was in before a reload asks the native side first: after a restart it is locked
  // again, and the page's own flag must not show the main layout over it.
  const [state, setState] = useState<GateState>('checking');

  const decide = useCallback(async () => {
    let hasPin = false;
    try {
      hasPin = (await frameApi.hasLocalPin()) === true;
    } catch {
      hasPin = false;
    }
    if (readSessionKey(KEYS.gateUnlocked) === '1') {
      if (!hasPin || !(await frameApi.nativeLocked())) {
        setState('main');
        return;
      }
      writeSessionKey(KEYS.gateUnlocked, null);
    }
    setState(hasPin ? 'unlock' : 'setup');
  }, []);

  useEffect(() => {
    if (state === 'checking') void decide();
    // only at start
  }, []);

  useEffect(() => {
    if (state !== 'main') void frameApi.setWindowMode('login');
  }, [state]);

  // The main layout answers the menu's items; before it, the lock screen still quits (Ctrl+Q).
  const locked = state !== 'main';
  useEffect(() => {
    if (!locked) return;
    let stop: (() => void) | null = null;
    let cancelled = false;
    listen('menu-event', (id) => {
      if (id === 'quit_app') void frameApi.quitApp().catch(() => undefined);
    })
      .then((u) => (cancelled ? u() : (stop = u)))
      .catch(() => undefined);
    return () => {
      cancelled = true;
      stop?.();
    };
  }, [locked]);

  useEffect(() => {
    const onLogout = () => {
      writeSessionKey(KEYS.gateUnlocked, null);
      getUiStore().getState().setActiveSession(null);
      document.documentElement.removeAttribute('data-kestrune-signed-in');
      void decide();
    };
    window.addEventListener('kestrune-logout', onLogout);
    return () => window.removeEventListener('kestrune-logout', onLogout);
  }, [decide]);

  const enter = useCallback(() => {
    writeSessionKey(KEYS.gateUnlocked, '1');
    // The configuration could not be read while the app was locked.
    void applyConfigDefaults();
    setState('main');
  }, []);

  const lost = useConnectionLost();
  return (
    <div className="window" data-gate={state}>
      <TitleBar signedIn={state === 'main'} />
      <PageTooltips />
      <ConnectionBar />
      <div className="window-body" inert={lost} data-connection={lost ? 'lost' : 'open'}>
        {state === 'checking' && (
          <div className="login-page entry-waiting" data-testid="gate-checking">
            <OpeningText />
          </div>
        )}
        {(state === 'setup' || state === 'unlock') && <LockScreen mode={state} onEnter={enter} />}
        {state === 'main' && main}
        <EntrySkeleton />
      </div>
    </div>
  );
}

/** "Opening Kestrune…" with its spinner. */
function OpeningText() {
  const { t } = useLanguage();
  return (
    <span className="entry-skeleton-text">
      <span className="entry-spinner" />
      {t('entryOpening')}
    </span>
  );
}

/**
 * The main layout's outline with "Opening Kestrune…", over the window's body from the logo's
 * flight until the main layout has been drawn beneath it (its visibility follows the hand-over's
 * mark). It lives beside the lock screen and the layout rather than in either, so it stays on
 * screen while one is taken down and the other built, which a loaded machine takes seconds over.
 */
function EntrySkeleton() {
  const sidebarWidth = useUi((s) => (s.sidebarCollapsed ? 0 : s.sidebarWidth));
  return (
    <div className="entry-skeleton" aria-hidden="true" data-testid="entry-skeleton">
      {sidebarWidth > 0 && <div className="entry-skeleton-side" style={{ width: sidebarWidth }} />}
      <div className="entry-skeleton-main">
        <OpeningText />
      </div>
    </div>
  );
}

function LockScreen({ mode, onEnter }: { mode: 'setup' | 'unlock'; onEnter: () => void }) {
  const { t } = useLanguage();
  const form = useLockForm(mode, onEnter);
  const { account, pin, busy, entering, error, notice, locked, droppedNonDigit, disabled, logo, enterWithTransition } = form;
  const [info, setInfo] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Unlocking with the account already filled in starts in the PIN field (read once: focus is
  // given when the form appears).
  const [pinFirst] = useState(() => mode === 'unlock' && account.trim() !== '');
  const infoBox = useRef<HTMLDivElement>(null);
  const forgotButton = useRef<HTMLButtonElement>(null);
  const settingsBox = useRef<HTMLDivElement>(null);
  // The field the user was typing in: choosing a language in the settings popover gives the focus
  // back to it, so the next keys go where they went before.
  const lastField = useRef<HTMLInputElement | null>(null);
  const backToField = () => {
    const field = lastField.current ?? document.querySelector<HTMLInputElement>(pinFirst ? '[data-testid=pin]' : '[data-testid=account]');
    requestAnimationFrame(() => field?.focus());
  };
  useDismiss(info, () => setInfo(false), () => [infoBox.current, forgotButton.current]);
  // The title bar's button toggles the settings popover itself.
  useDismiss(settingsOpen, () => setSettingsOpen(false), () => [
    settingsBox.current,
    document.querySelector('[data-testid=login-settings-button]'),
  ]);

  useEffect(() => {
    const toggle = () => setSettingsOpen((o) => !o);
    window.addEventListener('kestrune-login-settings', toggle);
    return () => window.removeEventListener('kestrune-login-settings', toggle);
  }, []);

  return (
    <div className="lock-screen" data-testid="lock-screen" data-mode={mode} data-entering={entering || undefined}>
      <form
        className="lock-form"
        onFocus={(e) => {
          if (e.target instanceof HTMLInputElement) lastField.current = e.target;
        }}
        onSubmit={(e) => {
          e.preventDefault();
          void form.submit();
        }}
      >
        <div className="brand-mark lock-logo" ref={logo} data-testid="lock-logo">
          K
        </div>
        <h1 className="wordmark">Kestrune</h1>
        <p className="lock-title">{mode === 'setup' ? t('setupTitle') : t('unlockTitle')}</p>
        <label>
          <span>{t('account')}</span>
          <input
            data-testid="account"
            autoFocus={!pinFirst}
            readOnly={busy || entering}
            value={account}
            placeholder={t('accountPlaceholder')}
            onChange={(e) => form.onAccount(e.target.value)}
          />
        </label>
        <label>
          <span>PIN</span>
          <input
            data-testid="pin"
            autoFocus={pinFirst}
            type="password"
            inputMode="numeric"
            value={pin}
            disabled={mode === 'unlock' && locked}
            readOnly={busy || entering}
            placeholder={t('pinPlaceholder')}
            aria-describedby="pin-hint"
            onChange={(e) => form.onPin(e.target.value)}
          />
          <small
            id="pin-hint"
            className={droppedNonDigit ? 'lock-hint warn' : 'lock-hint'}
            data-testid="pin-hint"
            aria-live="polite"
          >
            {droppedNonDigit ? t('pinDigitsOnly') : t('pinHint', { count: pin.length })}
          </small>
        </label>
        {locked && <p className="lock-locked" data-testid="lock-locked">{t('locked', { seconds: form.secondsLeft })}</p>}
        {error && (
          <p className="lock-error" role="alert" data-testid="lock-error">
            {error}
          </p>
        )}
        {notice && <p className="lock-notice">{notice}</p>}
        {/* From Enter on, the button says what is happening: the PIN being checked, then Kestrune
            opening; its dots stay in their field, so an accepted PIN never looks refused. */}
        <button
          type="submit"
          className={`primary${busy || entering ? ' working' : ''}`}
          data-testid="lock-submit"
          data-state={entering ? 'opening' : busy ? 'checking' : undefined}
          aria-busy={busy || entering || undefined}
          disabled={disabled}
        >
          {(busy || entering) && <span className="entry-spinner on-primary" aria-hidden="true" />}
          {entering ? t('entryOpening') : mode === 'setup' ? t('setUpPin') : t('unlockZuv')}
        </button>
        <div className="lock-links">
          <button
            type="button"
            className="link"
            data-testid="forgot-pin"
            ref={forgotButton}
            onClick={() => (mode === 'setup' ? form.setNotice(t('finishPinSetup')) : setInfo((o) => !o))}
          >
            {t('forgotPin')}
          </button>
          {/* Once a PIN exists the lock has no way around it: the guest entry is offered only
              while none is set. The set-up form itself is how an account is made. */}
          {mode === 'setup' && (
            <button type="button" className="link" data-testid="continue-guest" onClick={enterWithTransition}>
              {t('continueGuest')}
            </button>
          )}
        </div>
        {info && (
          <div className="popover lock-info" role="dialog" data-testid="lock-info" ref={infoBox}>
            <strong>{t('pinCannotRecover')}</strong>
            <p>{t('pinSecurityNote')}</p>
            <button type="button" className="primary" data-testid="lock-info-close" onClick={() => setInfo(false)}>
              {t('gotIt')}
            </button>
          </div>
        )}
      </form>
      {settingsOpen && <LoginSettings box={settingsBox} onLanguage={backToField} />}
    </div>
  );
}

function LoginSettings({ box, onLanguage }: { box: React.RefObject<HTMLDivElement | null>; onLanguage: () => void }) {
  const { language, setLanguage, t } = useLanguage();
  const theme = useUi((s) => s.theme);
  const setTheme = useUi((s) => s.setTheme);
  const target = theme === 'dark' ? 'light' : 'dark';
  return (
    <div className="popover login-settings" data-testid="login-settings" ref={box}>
      {/* Each language in its own name, so a user who cannot read the current one finds theirs. */}
      <ul className="login-languages" role="listbox" aria-label={t('language')} data-testid="login-languages">
        {LANGUAGES.map((code) => (
          <li key={code} role="option" aria-selected={code === language} lang={code}>
            <button
              type="button"
              data-testid="login-language"
              data-language={code}
              className={code === language ? 'active' : undefined}
              onClick={() => {
                setLanguage(code);
                onLanguage();
              }}
            >
              {LANGUAGE_LABELS[code]}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" data-testid="toggle-theme" onClick={() => setTheme(target)}>
        {t(target)}
      </button>
    </div>
  );
}
