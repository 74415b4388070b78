// Tooltips drawn by the page itself inside the desktop window. The window leaves tooltips to the
// page: the toolkit draws its own in a window of their own, which displays without a compositor
// show as empty black boxes. A browser keeps its own tooltips, so this does nothing there.
import { useEffect, useState } from 'react';
import { hasNativeWindow } from '../lib/dialog';

const SHOW_AFTER_MS = 600;
const GAP_PX = 6;
const EDGE_PX = 8;

interface Tip {
  text: string;
  left: number;
  top: number;
  below: boolean;
}

/** Where a tooltip of `size` goes for an element at `rect` in a window of `view`: below it, else above, inside the window. */
export function tipPlace(rect: { left: number; top: number; bottom: number; width: number }, size: { width: number; height: number }, view: { width: number; height: number }) {
  const below = rect.bottom + GAP_PX + size.height <= view.height - EDGE_PX || rect.top - GAP_PX - size.height < EDGE_PX;
  const centre = rect.left + rect.width / 2;
  const left = Math.min(Math.max(EDGE_PX, centre - size.width / 2), Math.max(EDGE_PX, view.width - EDGE_PX - size.width));
  const top = below ? rect.bottom + GAP_PX : rect.top - GAP_PX - size.height;
  return { left, top, below };
}

export function PageTooltips() {
  const [active, setActive] = useState(false);
  const [tip, setTip] = useState<Tip | null>(null);

  useEffect(() => {
    let live = true;
    void hasNativeWindow().then((native) => live && setActive(native));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let target: HTMLElement | null = null;
    const hide = () => {
      clearTimeout(timer);
      target = null;
      setTip(null);
    };
    const onOver = (e: PointerEvent) => {
      const el = (e.target as Element | null)?.closest?.<HTMLElement>('[title]') ?? null;
      if (el === target) return;
      hide();
      const text = el?.getAttribute('title')?.trim();
      if (!el || !text) return;
      target = el;
      timer = setTimeout(() => {
        if (target !== el || !el.isConnected) return;
        // Measured with a probe of the tooltip's own style, then placed inside the window.
        const probe = document.createElement('div');
        probe.className = 'page-tooltip';
        probe.style.visibility = 'hidden';
        probe.textContent = text;
        document.body.appendChild(probe);
        const size = { width: probe.offsetWidth, height: probe.offsetHeight };
        probe.remove();
        const place = tipPlace(el.getBoundingClientRect(), size, { width: window.innerWidth, height: window.innerHeight });
        setTip({ text, ...place });
      }, SHOW_AFTER_MS);
    };
    // A press, a key, a scroll or the pointer leaving the page takes the tooltip away.
    const listeners: Array<[EventTarget, string, EventListener, boolean]> = [
      [window, 'pointerover', onOver as EventListener, true],
      [window, 'pointerdown', hide, true],
      [window, 'keydown', hide, true],
      [window, 'scroll', hide, true],
      [window, 'blur', hide, false],
      [document.documentElement, 'pointerleave', hide, false],
    ];
    for (const [target, type, listener, capture] of listeners) target.addEventListener(type, listener, capture);
    return () => {
      hide();
      for (const [target, type, listener, capture] of listeners) target.removeEventListener(type, listener, capture);
    };
  }, [active]);

  if (!tip) return null;
  return (
    <div className="page-tooltip" role="tooltip" data-testid="page-tooltip" data-below={tip.below} style={{ left: tip.left, top: tip.top }}>
      {tip.text}
    </div>
  );
}
