// Closing a small floating panel (menu, popover) the way people expect: a press outside it or
// the Escape key.
import { useEffect, useRef } from 'react';

/** While `open`, calls `onClose` on a mouse press outside every node `inside()` returns. */
export function usePressOutside(open: boolean, onClose: () => void, inside: () => ReadonlyArray<Node | null | undefined>): void {
  const latest = useRef({ onClose, inside });
  latest.current = { onClose, inside };
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!latest.current.inside().some((node) => node?.contains(target))) latest.current.onClose();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);
}

/**
 * While `open`, calls `onClose` on a mouse press outside every node `inside()` returns and on
 * Escape (which then goes no further, so a dialog underneath stays open).
 */
export function useDismiss(open: boolean, onClose: () => void, inside: () => ReadonlyArray<Node | null | undefined>): void {
  usePressOutside(open, onClose, inside);
  const latest = useRef(onClose);
  latest.current = onClose;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      latest.current();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [open]);
}
