// A resize separator: follows the pointer once per animation frame and stores the size when the
// drag ends; arrow keys, Home and End resize from the keyboard.
import { useRef, type KeyboardEvent, type PointerEvent } from 'react';
import { keyResize, limitsOf, pointerResize, type ResizeTarget } from './resize';

interface Props {
  target: ResizeTarget;
  size: number;
  label: string;
  /** Live size while dragging (not stored). */
  onLive(size: number): void;
  /** Final size (stored). */
  onCommit(size: number): void;
  onDoubleClick?(): void;
  /** The left edge or bottom of the area being resized, read when the drag starts. */
  origin?: () => { left: number; bottom: number };
}

export function Separator({ target, size, label, onLive, onCommit, onDoubleClick, origin }: Props) {
  const frame = useRef(0);
  const latest = useRef(size);
  const limits = limitsOf(target, window.innerHeight);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const el = e.currentTarget;
    el.setPointerCapture(e.pointerId);
    const from = origin?.() ?? { left: 0, bottom: window.innerHeight };
    latest.current = size;
    document.body.classList.add('resizing');
    const move = (ev: globalThis.PointerEvent) => {
      latest.current = pointerResize(
        target,
        { x: ev.clientX, y: ev.clientY },
        from,
        { width: window.innerWidth, height: window.innerHeight },
      );
      if (!frame.current) {
        frame.current = requestAnimationFrame(() => {
          frame.current = 0;
          onLive(latest.current);
        });
      }
    };
    const up = () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', up);
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
      document.body.classList.remove('resizing');
      onCommit(latest.current);
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const next = keyResize(target, size, e.key, e.shiftKey, window.innerHeight);
    if (next === null) return;
    e.preventDefault();
    onCommit(next);
  };

  return (
    <div
      className={`separator separator-${target}`}
      role="separator"
      aria-orientation={target === 'dock' ? 'horizontal' : 'vertical'}
      aria-label={label}
      aria-valuenow={Math.round(size)}
      aria-valuemin={limits.min}
      aria-valuemax={limits.max}
      tabIndex={0}
      data-testid={`separator-${target}`}
      onPointerDown={onPointerDown}
      onKeyDown={onKeyDown}
      onDoubleClick={onDoubleClick}
    />
  );
}
