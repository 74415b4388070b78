// A small anchored panel for the composer's menus: closes on a press outside it or on Escape.
import { useEffect, useRef, type ReactNode } from 'react';

export function Popup(props: {
  open: boolean;
  onClose: () => void;
  className?: string;
  label?: string;
  role?: 'menu' | 'dialog' | 'listbox';
  align?: 'start' | 'end';
  children: ReactNode;
}) {
  const { open, onClose } = props;
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const el = ref.current;
      // A press on a trigger beside the panel acts through that trigger's own handler instead.
      const triggers = Array.from(el?.parentElement?.querySelectorAll(':scope > [data-popup-trigger]') ?? []);
      const target = e.target as Node;
      if (el && !el.contains(target) && !triggers.some((t) => t.contains(target))) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open, onClose]);
  if (!open) return null;
  return (
    <div
      ref={ref}
      className={`kc-popup kc-popup-${props.align ?? 'start'} ${props.className ?? ''}`}
      role={props.role ?? 'menu'}
      aria-label={props.label}
    >
      {props.children}
    </div>
  );
}
