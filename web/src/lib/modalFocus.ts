// How the frame's modal dialogs hold the keyboard: they take the focus when they open, keep Tab
// and Shift+Tab inside, close on Escape and hand the focus back when they close.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[contenteditable="true"]',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** The element of a dialog marked to take the focus when it opens. */
export const AUTOFOCUS_ATTRIBUTE = 'data-autofocus';

/** The dialog's focusable elements that can be seen, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0 && !el.closest('[hidden], [inert]'));
}

/**
 * The element Tab (or Shift+Tab) should move to from `current`, wrapping at either end; the first
 * (or last) one when the focus is not among them.
 */
export function nextFocus<T>(items: readonly T[], current: T | null, backwards: boolean): T | null {
  if (items.length === 0) return null;
  const at = current === null ? -1 : items.indexOf(current);
  if (at < 0) return backwards ? items[items.length - 1] : items[0];
  return items[(at + (backwards ? -1 : 1) + items.length) % items.length];
}

// Open dialogs, the newest last: only the newest answers the keys, so one opened over another
// closes first.
const open: HTMLElement[] = [];

/** Moves the focus like Tab (or Shift+Tab) would, kept among the visible controls of `root`. */
export function cycleFocus(root: HTMLElement, backwards: boolean): void {
  const target = nextFocus(focusableIn(root), document.activeElement as HTMLElement | null, backwards);
  (target ?? root).focus();
}

export function useModalFocus(dialog: RefObject<HTMLElement | null>, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const root = dialog.current;
    if (!root) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = root.querySelector<HTMLElement>(`[${AUTOFOCUS_ATTRIBUTE}]`) ?? focusableIn(root)[0];
    if (first) first.focus();
    else {
      if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
      root.focus();
    }
    open.push(root);
    const onKey = (e: KeyboardEvent) => {
      if (open[open.length - 1] !== root) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close.current();
        return;
      }
      if (e.key !== 'Tab') return;
      e.preventDefault();
      cycleFocus(root, e.shiftKey);
    };
    // Caught before anything else, so a key never reaches the page under the dialog.
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      open.splice(open.indexOf(root), 1);
      if (previous?.isConnected) previous.focus();
    };
  }, [dialog]);
}
