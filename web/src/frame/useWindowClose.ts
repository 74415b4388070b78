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

// How far the pointer moves with the button held before the window follows it.
const DRAG_THRESHOLD_PX = 3;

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

  /**
   * A press on the bar's empty parts drags the window once the pointer moves with the button held;
   * a double press maximises it or restores it. The drag starts only on the move: the window
   * manager takes the pointer for the drag, and a second press would then never reach the page.
   */
  const onBarMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest(INTERACTIVE)) return;
    if (e.detail === 2) {
      if (signedInRef.current) void frameApi.windowAction('toggle-maximize');
      return;
    }
    if (e.detail !== 1) return;
    const startX = e.screenX;
    const startY = e.screenY;
    const stop = () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', stop);
    };
    const onMove = (m: globalThis.MouseEvent) => {
      if ((m.buttons & 1) === 0) return stop();
      if (Math.abs(m.screenX - startX) + Math.abs(m.screenY - startY) < DRAG_THRESHOLD_PX) return;
      stop();
      void frameApi.windowAction('drag');
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', stop);
  };

  return { trayAvailable, dialogOpen, requestClose, cancelClose: () => setDialogOpen(false), confirmClose, onBarMouseDown };
}
