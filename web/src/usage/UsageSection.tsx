// The settings window's usage section: token usage per model over 7, 30 or 90 days as stat cards,
// a stacked cumulative chart and its legend, session activity, and the CSV export.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Check, Download, Loader2 } from 'lucide-react';
import { useLanguage } from '../i18n';
import { saveDialog } from '../lib/dialog';
import { ActivityGrid, MetricList, useActivityMetrics } from './Activity';
import { usageApi, useMessageThreads, useUsageDaily, useUsageSessions } from './api';
import {
  chartMax,
  cumulative,
  dayLabelIndexes,
  monthDay,
  rangeDays,
  rangeStart,
  SETTINGS_RANGES,
  sessionsInRange,
  shareText,
  shortNumber,
  usageSeries,
  usageTotals,
  type UsageSeries,
} from './logic';
import { TabButton } from '../ui/ChoiceButton';
import './usage.css';

type SettingsRange = (typeof SETTINGS_RANGES)[number];
type CsvState = { kind: 'idle' } | { kind: 'busy' } | { kind: 'done'; count: number } | { kind: 'error' };

export const PALETTE = ['#6366f1', '#10b981', '#f59e0b', '#ec4899', '#0ea5e9'];
export const NEUTRAL = '#94a3b8';
export const seriesColour = (rank: number | null) => (rank === null ? NEUTRAL : PALETTE[rank % PALETTE.length]);

export function RangeButtons<R extends string>({ ranges, value, label, onChange }: { ranges: readonly R[]; value: R; label: (r: R) => string; onChange: (r: R) => void }) {
  return (
    <div className="usage-ranges" role="group">
      {ranges.map((r) => (
        <button key={r} type="button" className={r === value ? 'active' : ''} aria-pressed={r === value} data-testid={`usage-range-${r}`} onClick={() => onChange(r)}>
          {label(r)}
        </button>
      ))}
    </div>
  );
}

export function Tabs<T extends string>({ tabs, value, onChange }: { tabs: ReadonlyArray<readonly [T, string]>; value: T; onChange: (t: T) => void }) {
  return (
    <div className="usage-tabs" role="tablist">
      {tabs.map(([id, label]) => (
        <TabButton key={id} selected={id === value} data-testid={`usage-tab-${id}`} onSelect={() => onChange(id)}>
          {label}
        </TabButton>
      ))}
    </div>
  );
}

function Chart({ series, days }: { series: UsageSeries[]; days: string[] }) {
  const { t, language } = useLanguage();
  const rows = useMemo(() => cumulative(series), [series]);
  const max = chartMax(rows, days.length);
  const width = 600;
  const height = 180;
  const x = (i: number) => (days.length <= 1 ? 0 : (i / (days.length - 1)) * width);
  const y = (v: number) => height - (v / max) * height;
  // Each band lies between the stack below it and its own top.
  const bands: string[] = [];
  const below = new Array<number>(days.length).fill(0);
  for (const row of rows) {
    const top = row.map((v, i) => below[i] + v);
    const upper = top.map((v, i) => `${x(i).toFixed(1)},${y(v).toFixed(1)}`);
    const lower = below.map((v, i) => `${x(i).toFixed(1)},${y(v).toFixed(1)}`).reverse();
    bands.push(`M${upper.join(' L')} L${lower.join(' L')} Z`);
    top.forEach((v, i) => (below[i] = v));
  }
  const labels = dayLabelIndexes(days.length, days.length === 7 ? 7 : 5);
  const column = width / Math.max(1, days.length);
  const tooltip = (i: number) => {
    const total = rows.reduce((n, row) => n + row[i], 0);
    const lines = series.flatMap((s, k) => (rows[k][i] > 0 ? [`${s.name} · ${rows[k][i].toLocaleString(language)}`] : []));
    return [`${days[i]} · ${t('total')} ${total.toLocaleString(language)}`, ...lines].join('\n');
  };
  return (
    <div className="usage-chart" data-testid="usage-chart">
      <div className="usage-axis" aria-hidden="true">
        <span>{shortNumber(max, language)}</span>
        <span>{shortNumber(Math.round(max / 2), language)}</span>
        <span>0</span>
      </div>
      <div className="usage-plot">
        <svg viewBox={`0 0 ${width} ${height}`} preserveAspectRatio="none" role="img" aria-label={t('usageChartLabel')}>
          {bands.map((d, k) => (
            <path key={series[k].key} d={d} fill={seriesColour(series[k].rank)} fillOpacity={0.75} stroke={seriesColour(series[k].rank)} strokeWidth={1} vectorEffect="non-scaling-stroke" />
          ))}
          {days.map((day, i) => (
            <rect key={day} data-testid="usage-chart-day" x={Math.max(0, x(i) - column / 2)} y={0} width={column} height={height} fill="transparent">
              <title>{tooltip(i)}</title>
            </rect>
          ))}
        </svg>
        <div className="usage-day-labels" data-testid="usage-day-labels">
          {labels.map((i) => (
            <span key={i} style={{ left: `${(days.length <= 1 ? 0 : i / (days.length - 1)) * 100}%` }}>
              {monthDay(days[i])}
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}

function CsvButton({ start }: { start: number | null }) {
  const { t, language } = useLanguage();
  const [state, setState] = useState<CsvState>({ kind: 'idle' });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const settle = (next: CsvState) => {
    setState(next);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setState({ kind: 'idle' }), 2500);
  };
  const exportCsv = async () => {
    let path: string | null;
    try {
      path = await saveDialog({ defaultPath: 'kestrune-usage.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] });
    } catch {
      return;
    }
    if (!path) return;
    setState({ kind: 'busy' });
    try {
      settle({ kind: 'done', count: await usageApi.exportCsv(path, start) });
    } catch {
      settle({ kind: 'error' });
    }
  };
  return (
    <button type="button" className="settings-button usage-csv" data-testid="usage-csv" data-state={state.kind} title={`${t('download')} CSV`} disabled={state.kind === 'busy'} onClick={() => void exportCsv()}>
      {state.kind === 'busy' ? (
        <Loader2 size={13} className="spin" />
      ) : state.kind === 'done' ? (
        <>
          <Check size={13} /> {state.count.toLocaleString(language)}
        </>
      ) : state.kind === 'error' ? (
        t('failed')
      ) : (
        <>
          <Download size={13} /> CSV
        </>
      )}
    </button>
  );
}

export function UsageSection() {
  const { t, language } = useLanguage();
  const [tab, setTab] = useState<'overview' | 'activity'>('overview');
  const [range, setRange] = useState<SettingsRange>('30d');
  const now = Date.now();
  const start = rangeStart(range, now) as number;
  // The days change with the range and at midnight (when the start moves), not on every render.
  const days = useMemo(() => rangeDays(range, now), [range, start]); // now: only its day matters
  const daily = useUsageDaily(range, start);
  const sessions = useUsageSessions();
  const inRange = useMemo(() => (sessions.data ? sessionsInRange(sessions.data, start) : undefined), [sessions.data, start]);
  const threads = useMessageThreads(range, inRange, tab === 'activity');
  const series = useMemo(() => usageSeries(daily.data ?? [], days, t('other')), [daily.data, days, t, language]);
  const totals = usageTotals(series);
  const metrics = useActivityMetrics(inRange, threads.data, now);
  const failed = daily.isError || sessions.isError;

  const cards: Array<[string, string, string]> = [
    ['total', t('totalTokens'), shortNumber(totals.tokens, language)],
    ['input', t('inputTokens'), shortNumber(totals.input, language)],
    ['output', t('outputTokens'), shortNumber(totals.output, language)],
    ['calls', t('callCount'), shortNumber(totals.calls, language)],
  ];

  return (
    <div className="usage-section" data-testid="usage-section" data-tab={tab} data-range={range}>
      <div className="usage-toolbar">
        <Tabs tabs={[['overview', t('overview')], ['activity', t('usageActivity')]] as const} value={tab} onChange={setTab} />
        <span className="usage-toolbar-end">
          <RangeButtons ranges={SETTINGS_RANGES} value={range} label={(r) => r} onChange={setRange} />
          {tab === 'overview' && <CsvButton start={start} />}
        </span>
      </div>
      {tab === 'overview' ? (
        !daily.isError && totals.calls > 0 ? (
          <>
            <div className="usage-cards" data-testid="usage-cards">
              {cards.map(([id, label, value]) => (
                <div key={id} className="usage-card" data-testid={`usage-card-${id}`}>
                  <span className="muted">{label}</span>
                  <strong>{value}</strong>
                </div>
              ))}
            </div>
            <Chart series={series} days={days} />
            <ul className="usage-legend" data-testid="usage-legend">
              {series.map((s) => (
                <li key={s.key} data-testid="usage-legend-row" data-key={s.key}>
                  <span className="usage-swatch" style={{ background: seriesColour(s.rank) }} />
                  <span className="usage-legend-name">{s.name}</span>
                  <span className="muted">
                    {t('tokensInOut', { input: shortNumber(s.input, language), output: shortNumber(s.output, language) })} · {t('usageCalls', { count: s.calls.toLocaleString(language) })}
                  </span>
                  <span className="usage-share">{shareText(s.input + s.output, totals.tokens)}</span>
                </li>
              ))}
            </ul>
          </>
        ) : (
          <p className="muted usage-empty" data-testid="usage-empty">
            {daily.isLoading ? t('loading') : t('noUsageYet')}
          </p>
        )
      ) : (
        <>
          <MetricList metrics={metrics} testId="usage-metrics" />
          <ActivityGrid range={range} sessions={sessions.data ?? []} now={now} />
        </>
      )}
      <p className={failed ? 'usage-note error' : 'usage-note muted'} data-testid="usage-note" role={failed ? 'alert' : undefined}>
        {failed ? t('usageUnavailable') : t('localUsageNote')}
      </p>
    </div>
  );
}
