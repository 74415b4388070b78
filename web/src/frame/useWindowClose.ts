// The window's close decision: a close asked by the title bar or by the desktop follows the stored
// choice (tray or quit), else opens the close dialog, which may store the answer; and the title
// bar's drag and double-click maximise.
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { listen } from '../bridge';
import { frameApi } from './api';
import { KEYS, readCloseChoice, writeKey, type CloseChoice } from '../lib/storage';

/** Stores the close choice natively; the local copy follows only once that was accepted. */
export async function storeCloseChoice(choice: CloseChoice | null): Promise<void> {
  try {
    await frameApi.setClosePreference(choice ?? 'ask');
    writeKey(KEYS.closeBehavior, choice);
  } catch {
    // local copy unchanged
  }
}

const INTERACTIVE = 'button, a, input, select, textarea, [role="menu"], [role="dialog"]';

export function useWindowClose(signedIn: boolean) {
  const [dialogOpen, setDialogOpen] = useState(false);
  const [trayAvailable, setTrayAvailable] = useState(false);
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;

  // Only the signed-in close dialog offers the tray, and a locked app answers nothing else.
  useEffect(() => {
    if (!signedIn) return;
    frameApi
      .getTrayStatus()
      .then((s) => setTrayAvailable(s?.available === true))
      .catch(() => setTrayAvailable(false));
  }, [signedIn]);

  const requestClose = () => {
    if (!signedInRef.current) return void frameApi.windowAction('quit');
    const choice = readCloseChoice();
    if (choice === 'minimize_to_tray') return void frameApi.windowAction('close');
    if (choice === 'quit') return void frameApi.windowAction('quit');
    setDialogOpen(true);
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

  /** The close dialog's answer: stored when it is to be remembered, then acted on. */
  const confirmClose = (choice: CloseChoice, remember: boolean) => {
    void storeCloseChoice(remember ? choice : null);
    setDialogOpen(false);
    void frameApi.windowAction(choice === 'minimize_to_tray' ? 'close' : 'quit');
  };

  /** A press on the bar's empty parts drags the window; a double press maximises it. */
  const onBarMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest(INTERACTIVE)) return;
    if (e.detail === 2) {
      if (signedInRef.current) void frameApi.windowAction('toggle-maximize');
    } else if (e.detail === 1) {
      void frameApi.windowAction('drag');
    }
  };

  return { trayAvailable, dialogOpen, requestClose, cancelClose: () => setDialogOpen(false), confirmClose, onBarMouseDown };
}
