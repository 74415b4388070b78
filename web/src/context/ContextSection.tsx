// The context-window section of the model popover: a foldable header with the figures, a bar,
// and the estimated breakdown per category.
import { useState } from 'react';
import { ChevronDown, ChevronRight } from 'lucide-react';
import { useLanguage } from '../i18n';
import { breakdownRows, compactTokens, headerValue, usagePercent, type ContextUsage } from './usage';
import './context.css';

export function ContextSection({ usage }: { usage: ContextUsage }) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(true);
  const pct = usagePercent(usage);
  return (
    <div className="kx-section" data-testid="context-section">
      <button type="button" className="kx-section-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
        <span className="kx-section-title">{t('contextWindow')}</span>
        <span className="kx-section-value" data-testid="context-header-value">{headerValue(usage)}</span>
      </button>
      <div className="kx-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(pct ?? 0)}>
        <div className="kx-bar-fill" style={{ width: `${pct ?? 0}%` }} />
      </div>
      {open && (
        <div className="kx-breakdown">
          <div className="kx-breakdown-title">{t('estimatedBreakdown')}</div>
          {breakdownRows(usage).map((r) => (
            <div key={r.key} className="kx-row" data-row={r.key}>
              <span className="kx-dot" style={{ background: r.color }} />
              <span className="kx-row-label">{t(r.labelKey)}</span>
              <span className="kx-row-value">{compactTokens(r.tokens)}</span>
              {r.share !== null && <span className="kx-row-share">{r.share}%</span>}
            </div>
          ))}
          {usage.usedSummary && <div className="kx-note">{t('compactedSummary')}</div>}
          {usage.truncatedItems > 0 && (
            <div className="kx-note kx-warning">{t('truncatedItems', { count: usage.truncatedItems })}</div>
          )}
        </div>
      )}
    </div>
  );
}
