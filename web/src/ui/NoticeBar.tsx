// A dismissible bar above a screen's content: an error ("alert") or an information ("status").
import { X } from 'lucide-react';
import { useLanguage } from '../i18n';

export function NoticeBar({ kind, text, onDismiss, testId }: { kind: 'error' | 'info'; text: string; onDismiss: () => void; testId: string }) {
  const { t } = useLanguage();
  return (
    <div className={kind === 'error' ? 'error-bar' : 'info-bar'} role={kind === 'error' ? 'alert' : 'status'} data-testid={testId}>
      <span>{text}</span>
      <button type="button" className="icon" aria-label={t('dismiss')} onClick={onDismiss}>
        <X size={14} />
      </button>
    </div>
  );
}
