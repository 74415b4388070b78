// The composer's context bar: compaction and truncation notes, and the ring with the share of
// the model's window the next turn will fill.
import { useLanguage } from '../i18n';
import { ringLevel, usagePercent, type ContextUsage } from './usage';
import './context.css';

export function ContextRing({ usage }: { usage: ContextUsage }) {
  const { t, language } = useLanguage();
  const raw = usagePercent(usage);
  if (raw === null) return null;
  const pct = Math.min(100, Math.round(raw));
  const level = ringLevel(pct);
  const fmt = (n: number) => Math.round(n).toLocaleString(language);
  const tooltip = `${t('contextWindow')}: ${fmt(usage.usedTokens)} / ${fmt(usage.windowTokens ?? 0)}`;
  const r = 7;
  const c = 2 * Math.PI * r;
  return (
    <span className={`kx-ring kx-${level}`} title={tooltip} aria-label={tooltip} data-testid="context-ring" data-level={level}>
      <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
        <circle cx="9" cy="9" r={r} className="kx-ring-track" />
        <circle
          cx="9"
          cy="9"
          r={r}
          className="kx-ring-value"
          strokeDasharray={`${(pct / 100) * c} ${c}`}
          transform="rotate(-90 9 9)"
        />
      </svg>
      <span className="kx-ring-text">{pct}%</span>
    </span>
  );
}

export function ContextBar({ usage }: { usage: ContextUsage | null | undefined }) {
  const { t } = useLanguage();
  if (!usage) return null;
  return (
    <div className="kx-bar-row" data-testid="context-bar">
      {usage.usedSummary && <span className="kx-note">({t('compacted')})</span>}
      {usage.truncatedItems > 0 && (
        <span className="kx-note kx-warning">
          ({usage.truncatedItems} {t('truncated')})
        </span>
      )}
      <ContextRing usage={usage} />
    </div>
  );
}
