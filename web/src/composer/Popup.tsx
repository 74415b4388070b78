// A small anchored panel for the composer's menus: closes on a press outside it or on Escape.
import { useRef, type ReactNode } from 'react';
import { useDismiss } from '../lib/dismiss';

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
  // A press on a trigger beside the panel acts through that trigger's own handler instead.
  useDismiss(open, onClose, () => {
    const el = ref.current;
    return [el, ...Array.from(el?.parentElement?.querySelectorAll(':scope > [data-popup-trigger]') ?? [])];
  });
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
