// A button that shows only an icon: its label is what a screen reader says and what the tooltip
// shows, so the two never differ.
import type { ButtonHTMLAttributes } from 'react';

type Props = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type' | 'title' | 'aria-label'> & { label: string; 'data-testid'?: string };

export function IconButton({ label, children, ...rest }: Props) {
  return (
    <button type="button" aria-label={label} title={label} {...rest}>
      {children}
    </button>
  );
}
