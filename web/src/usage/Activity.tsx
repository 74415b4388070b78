// The activity figures both usage screens show: the metric rows and the 182-cell grid of sessions
// started per bucket of time.
import { useMemo } from 'react';
import { useLanguage } from '../i18n';
import { activeDays, activityCells, currentStreak, GRID_ROWS, longestStreak, messageCountText, peakHour, type SessionFacts, type UsageRange } from './logic';

export interface Metric {
  key: string;
  label: string;
  value: string;
}

/** The activity metrics of the sessions in range; `extra` rows (tokens, favourite model) follow the message count. */
export function useActivityMetrics(
  inRange: readonly SessionFacts[] | undefined,
  threads: ReadonlyArray<ReadonlyArray<{ kind?: string; role?: string | null }>> | undefined,
  now: number,
  extra: Metric[] = [],
): Metric[] {
  const { t, language } = useLanguage();
  return useMemo(() => {
    if (!inRange) return [];
    const days = activeDays(inRange);
    const peak = peakHour(inRange);
    const hourText = (h: number) => {
      const d = new Date(now);
      d.setHours(h, 0, 0, 0);
      return d.toLocaleTimeString(language, { hour: 'numeric' });
    };
    const rows: Metric[] = [
      { key: 'sessions', label: t('usageSessions'), value: inRange.length.toLocaleString(language) },
      { key: 'messages', label: t('usageMessages'), value: threads ? messageCountText(inRange, threads, language) : '—' },
      ...extra,
      { key: 'active-days', label: t('usageActiveDays'), value: days.length.toLocaleString(language) },
      { key: 'current-streak', label: t('currentStreak'), value: `${currentStreak(days, now)}${t('daySuffix')}` },
      { key: 'longest-streak', label: t('longestStreak'), value: `${longestStreak(days)}${t('daySuffix')}` },
      { key: 'peak-hour', label: t('peakHour'), value: peak === null ? '—' : hourText(peak) },
    ];
    // A figure that is not known is left out rather than shown as a dash.
    return rows.filter((m) => m.value !== '—');
  }, [inRange, threads, now, language, t, extra]);
}

export function MetricList({ metrics, testId }: { metrics: Metric[]; testId: string }) {
  return (
    <dl className="usage-metrics" data-testid={testId}>
      {metrics.map((m) => (
        <div key={m.key} data-testid={`usage-metric-${m.key}`}>
          <dt>{m.label}</dt>
          <dd title={m.value}>{m.value}</dd>
        </div>
      ))}
    </dl>
  );
}

/** The grid: placeholders first, then one cell per bucket, coloured by its capped count. */
export function ActivityGrid({ range, sessions, now }: { range: UsageRange; sessions: readonly SessionFacts[]; now: number }) {
  const { t, language } = useLanguage();
  const cells = useMemo(() => activityCells(range, now, sessions), [range, now, sessions]);
  const tip = useMemo(() => {
    const span = new Intl.DateTimeFormat(language, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    const date = new Intl.DateTimeFormat(language, { year: 'numeric', month: 'short', day: 'numeric' });
    return (start: number, end: number, count: number) => {
      const when = range === 'all' ? date.format(start) : `${span.format(start)} – ${span.format(end - 1)}`;
      return `${when} · ${count.toLocaleString(language)}${t('usageTasks')}`;
    };
  }, [language, range, t]);
  return (
    <div className="usage-grid" role="img" aria-label={t('activityGridLabel')} data-testid="usage-grid" style={{ gridTemplateRows: `repeat(${GRID_ROWS}, 1fr)` }}>
      {cells.map((cell, i) =>
        cell === null ? (
          <span key={i} className="usage-cell empty" aria-hidden="true" />
        ) : (
          <span key={i} className={`usage-cell level-${cell.level}`} data-level={cell.level} data-count={cell.count} title={tip(cell.start, cell.end, cell.count)} />
        ),
      )}
    </div>
  );
}
