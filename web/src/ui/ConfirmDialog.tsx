// The one yes/no question of the interface: a sentence, Cancel and Confirm. Escape or a click
// beside the dialog cancels; Confirm has the focus.
import { useEffect } from 'react';
import { useLanguage } from '../i18n';

export function ConfirmDialog({
  text,
  confirmLabel,
  onConfirm,
  onCancel,
}: {
  text: string;
  /** The confirming button's text when it names the action ("Discard"); else Confirm. */
  confirmLabel?: string;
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
      <div className="dialog confirm-dialog" role="alertdialog" aria-modal="true" data-testid="confirm-dialog">
        <p>{text}</p>
        <div className="dialog-actions">
          <button type="button" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="primary" data-testid="confirm-ok" autoFocus onClick={onConfirm}>
            {confirmLabel ?? t('confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
