// The lock gate: the interface's root. Decides between the lock screen and the main layout.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { frameApi, pinDigest } from './api';
import { LANGUAGES, LANGUAGE_LABELS, useLanguage } from '../i18n';
import { useDismiss } from '../lib/dismiss';
import { errorSentence } from '../i18n/errors';
import { KEYS, readKey, readSessionKey, writeKey, writeSessionKey } from '../lib/storage';
import { applyConfigDefaults } from './configDefaults';
import { getUiStore, useUi } from '../state/store';
import { ConnectionBar, useConnectionLost } from './ConnectionBar';
import { TitleBar } from './TitleBar';
import { EntryTransition } from './entryTransition';
import './entry.css';

export type GateState = 'checking' | 'setup' | 'unlock' | 'main';

const MAX_FAILURES = 5;
const LOCK_SECONDS = 30;

function errorText(error: unknown, fallback: string): string {
  return errorSentence(error) || fallback;
}

/** Seconds left of the native side's PIN lock, when `error` is its refusal. */
export function nativeLockSeconds(error: unknown): number | null {
  const m = typeof error === 'string' ? /^too many attempts; try again in (\d+) s$/.exec(error) : null;
  return m ? Number(m[1]) : null;
}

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
      <ConnectionBar />
      <div className="window-body" inert={lost} data-connection={lost ? 'lost' : 'open'}>
        {state === 'checking' && <div className="login-page" data-testid="gate-checking" />}
        {(state === 'setup' || state === 'unlock') && <LockScreen mode={state} onEnter={enter} />}
        {state === 'main' && main}
      </div>
    </div>
  );
}

function LockScreen({ mode, onEnter }: { mode: 'setup' | 'unlock'; onEnter: () => void }) {
  const { t } = useLanguage();
  const storedAccount = readKey(KEYS.gateAccount);
  const [account, setAccount] = useState(storedAccount ?? '');
  const [pin, setPin] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [failures, setFailures] = useState(0);
  const [lockEnd, setLockEnd] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  const [info, setInfo] = useState(false);
  // Set when a typed character was not a digit, so the field can say why it did not appear.
  const [droppedNonDigit, setDroppedNonDigit] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const infoBox = useRef<HTMLDivElement>(null);
  const logo = useRef<HTMLDivElement>(null);
  // The hand-over to the main layout; it lives as long as this form and ends with it.
  const transition = useRef<EntryTransition | null>(null);
  const [entering, setEntering] = useState(false);
  useEffect(() => {
    const run = new EntryTransition();
    transition.current = run;
    return () => run.dispose();
  }, []);
  const enterWithTransition = () => {
    if (transition.current?.active) return;
    setEntering(true);
    void transition.current?.start(logo.current, onEnter);
  };
  const forgotButton = useRef<HTMLButtonElement>(null);
  const settingsBox = useRef<HTMLDivElement>(null);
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

  useEffect(() => {
    if (lockEnd === null) return;
    const timer = setInterval(() => {
      const n = Date.now();
      setNow(n);
      if (n >= lockEnd) {
        setLockEnd(null);
        setFailures(0);
      }
    }, 1000);
    return () => clearInterval(timer);
  }, [lockEnd]);

  const locked = lockEnd !== null && now < lockEnd;
  const trimmed = account.trim();
  const pinValid = /^\d{4,8}$/.test(pin);

  const submit = async () => {
    if (entering) return;
    setError('');
    setNotice('');
    if (mode === 'setup') {
      if (!trimmed) return setError(t('enterAccount'));
      if (!pinValid) return setError(t('pinLength'));
      setBusy(true);
      try {
        await frameApi.setLocalPin(await pinDigest(pin, ''), '');
        writeKey(KEYS.gateAccount, trimmed);
        enterWithTransition();
      } catch (e) {
        setError(errorText(e, t('setupFailed')));
      } finally {
        setBusy(false);
      }
      return;
    }
    if (locked) return;
    if (!trimmed) return setError(t('enterAccount'));
    if (storedAccount !== null && storedAccount !== trimmed) return setError(t('incorrectAccount'));
    if (!pinValid) return setError(t('enterPin'));
    setBusy(true);
    try {
      const ok = (await frameApi.verifyLocalPin(await pinDigest(pin, ''))) === true;
      if (ok) {
        enterWithTransition();
      } else {
        const count = failures + 1;
        setFailures(count);
        if (count >= MAX_FAILURES) {
          const end = Date.now() + LOCK_SECONDS * 1000;
          setNow(Date.now());
          setLockEnd(end);
          setError(t('lockout', { count: MAX_FAILURES, seconds: LOCK_SECONDS }));
        } else {
          setError(t('incorrectPin', { count: MAX_FAILURES - count }));
        }
      }
    } catch (e) {
      // The native side keeps its own count across reloads; its refusal names the seconds left,
      // which the form shows as its own lock.
      const seconds = nativeLockSeconds(e);
      if (seconds !== null) {
        setNow(Date.now());
        setLockEnd(Date.now() + seconds * 1000);
      } else {
        setError(errorText(e, t('unlockFailed')));
      }
    } finally {
      setBusy(false);
      setPin('');
    }
  };

  const disabled =
    busy || entering || !trimmed || (mode === 'setup' ? pin.length < 4 : pin.length === 0 || locked);

  return (
    <div className="lock-screen" data-testid="lock-screen" data-mode={mode}>
      <form
        className="lock-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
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
            autoFocus
            value={account}
            placeholder={t('accountPlaceholder')}
            onChange={(e) => {
              setAccount(e.target.value);
              setError('');
            }}
          />
        </label>
        <label>
          <span>PIN</span>
          <input
            data-testid="pin"
            type="password"
            inputMode="numeric"
            value={pin}
            disabled={mode === 'unlock' && (locked || busy)}
            placeholder={t('pinPlaceholder')}
            aria-describedby="pin-hint"
            onChange={(e) => {
              const digits = e.target.value.replace(/\D/g, '');
              setDroppedNonDigit(digits.length !== e.target.value.length);
              setPin(digits.slice(0, 8));
              setError('');
            }}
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
        {locked && lockEnd !== null && (
          <p className="lock-locked" data-testid="lock-locked">{t('locked', { seconds: Math.ceil((lockEnd - now) / 1000) })}</p>
        )}
        {error && (
          <p className="lock-error" role="alert" data-testid="lock-error">
            {error}
          </p>
        )}
        {notice && <p className="lock-notice">{notice}</p>}
        <button type="submit" className="primary" data-testid="lock-submit" disabled={disabled}>
          {mode === 'setup' ? t('setUpPin') : t('unlockZuv')}
        </button>
        <div className="lock-links">
          <button
            type="button"
            className="link"
            data-testid="forgot-pin"
            ref={forgotButton}
            onClick={() => (mode === 'setup' ? setNotice(t('finishPinSetup')) : setInfo((o) => !o))}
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
      {settingsOpen && <LoginSettings box={settingsBox} />}
    </div>
  );
}

function LoginSettings({ box }: { box: React.RefObject<HTMLDivElement | null> }) {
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
              onClick={() => setLanguage(code)}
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
