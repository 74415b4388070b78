// The lock screen's form as data: the account and PIN typed, the checks before a try, the native
// side's answer, the count of failed tries with the pause that follows too many, and the hand-over
// to the main layout once the PIN is set or accepted.
import { useEffect, useRef, useState } from 'react';
import { useLanguage } from '../i18n';
import { failureOf, type Failure } from '../bridge';
import { errorSentence } from '../i18n/errors';
import { KEYS, readKey, writeKey } from '../lib/storage';
import { frameApi, pinDigest } from './api';
import { EntryTransition } from './entryTransition';

const MAX_FAILURES = 5;
const LOCK_SECONDS = 30;

function errorText(error: unknown, fallback: string): string {
  return errorSentence(error) || fallback;
}

/** Seconds left of the native side's PIN lock, when `error` is its refusal. */
export function nativeLockSeconds(error: unknown): number | null {
  const failure = failureOf(error);
  if (failure?.code !== 'pin_locked') return null;
  const seconds = (failure as Failure<'pin_locked'>).values.seconds;
  return typeof seconds === 'number' ? seconds : null;
}

export function useLockForm(mode: 'setup' | 'unlock', onEnter: () => void) {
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
  // Set when a typed character was not a digit, so the field can say why it did not appear.
  const [droppedNonDigit, setDroppedNonDigit] = useState(false);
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
    // Only a refused PIN is emptied: an accepted one stays in its field while Kestrune opens.
    let accepted = false;
    try {
      const ok = (await frameApi.verifyLocalPin(await pinDigest(pin, ''))) === true;
      if (ok) {
        accepted = true;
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
      if (!accepted) setPin('');
    }
  };

  const disabled =
    busy || entering || !trimmed || (mode === 'setup' ? pin.length < 4 : pin.length === 0 || locked);


  return {
    account,
    onAccount: (value: string) => {
      setAccount(value);
      setError('');
    },
    pin,
    onPin: (value: string) => {
      const digits = value.replace(/\D/g, '');
      setDroppedNonDigit(digits.length !== value.length);
      setPin(digits.slice(0, 8));
      setError('');
    },
    droppedNonDigit,
    busy,
    /** The PIN was accepted (or set): Kestrune is opening. */
    entering,
    error,
    notice,
    setNotice,
    locked,
    secondsLeft: lockEnd !== null ? Math.ceil((lockEnd - now) / 1000) : 0,
    disabled,
    logo,
    submit,
    enterWithTransition,
  };
}
