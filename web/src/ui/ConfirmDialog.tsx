// The one yes/no question of the interface: a sentence (or a titled body), Cancel and Confirm.
// Escape or a click beside the dialog cancels; Confirm has the focus.
import { useEffect, type ReactNode } from 'react';
import { useLanguage } from '../i18n';

export function ConfirmDialog({
  text,
  title,
  children,
  confirmLabel,
  className = 'confirm-dialog',
  testId = 'confirm-dialog',
  confirmTestId = 'confirm-ok',
  onConfirm,
  onCancel,
}: {
  text?: string;
  /** A heading above the body, for a question that needs more than one sentence. */
  title?: string;
  /** What the question shows below its sentence. */
  children?: ReactNode;
  /** The confirming button's text when it names the action ("Discard"); else Confirm. */
  confirmLabel?: string;
  className?: string;
  testId?: string;
  confirmTestId?: string;
  onConfirm(): void;
  onCancel(): void;
}) {
  const { t } = useLanguage();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onCancel();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        className={`dialog ${className}`}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={title ? `${testId}-title` : undefined}
        data-testid={testId}
      >
        {title && <h3 id={`${testId}-title`}>{title}</h3>}
        {text && <p>{text}</p>}
        {children}
        <div className="dialog-actions">
          <button type="button" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="primary" data-testid={confirmTestId} autoFocus onClick={onConfirm}>
            {confirmLabel ?? t('confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
