// The welcome page's usage overview in code mode: activity metrics and grid, and per-model token
// usage with daily bars, over all time, 30 or 7 days.
import { useMemo, useState } from 'react';
import { useLanguage } from '../i18n';
import { ActivityGrid, MetricList, useActivityMetrics, type Metric } from './Activity';
import { useMessageThreads, useUsageOverview, useUsageSessions } from './api';
import { dailyBars, monthDay, rangeStart, sessionsInRange, shareText, shortNumber, WELCOME_RANGES } from './logic';
import { RangeButtons, seriesColour, Tabs } from './UsageSection';
import './usage.css';

type WelcomeRange = (typeof WELCOME_RANGES)[number];

export function WelcomeOverview() {
  const { t, language } = useLanguage();
  const [tab, setTab] = useState<'overview' | 'models'>('overview');
  const [range, setRange] = useState<WelcomeRange>('all');
  const now = Date.now();
  const start = rangeStart(range, now);
  const overview = useUsageOverview(range, start);
  const sessions = useUsageSessions();
  const inRange = useMemo(() => (sessions.data ? sessionsInRange(sessions.data, start) : undefined), [sessions.data, start]);
  const threads = useMessageThreads(range, inRange, true);
  const tokens = overview.data ? shortNumber(overview.data.total_input_tokens + overview.data.total_output_tokens, language) : '—';
  const favourite = overview.data?.models[0]?.model_name ?? '—';
  const extra = useMemo<Metric[]>(
    () => [
      { key: 'tokens', label: t('totalTokens'), value: tokens },
      { key: 'favorite-model', label: t('favoriteModel'), value: favourite },
    ],
    // The labels follow the language, which `t` itself does not show.
    [t, tokens, favourite, language],
  );
  const metrics = useActivityMetrics(inRange, threads.data, now, extra);
  const bars = useMemo(() => dailyBars(overview.data?.daily ?? []), [overview.data]);
  const models = overview.data?.models ?? [];
  const allTokens = models.reduce((n, m) => n + m.input_tokens + m.output_tokens, 0);
  const failed = overview.isError || sessions.isError;

  return (
    <section className="usage-welcome" data-testid="welcome-usage" data-tab={tab} data-range={range} aria-label={t('settingsSectionUsage')}>
      <div className="usage-toolbar">
        <Tabs tabs={[['overview', t('overview')], ['models', t('models')]] as const} value={tab} onChange={setTab} />
        <RangeButtons ranges={WELCOME_RANGES} value={range} label={(r) => (r === 'all' ? t('all') : r)} onChange={setRange} />
      </div>
      {tab === 'overview' ? (
        <>
          <MetricList metrics={metrics} testId="welcome-usage-metrics" />
          <ActivityGrid range={range} sessions={sessions.data ?? []} now={now} />
          <p className={failed ? 'usage-note error' : 'usage-note muted'} data-testid="welcome-usage-note">
            {failed ? t('usageUnavailable') : t('localUsageNote')}
          </p>
        </>
      ) : models.length === 0 ? (
        <p className="muted usage-empty" data-testid="welcome-usage-empty">
          {overview.isLoading ? t('loading') : t('usageNoModelData')}
        </p>
      ) : (
        <>
          <div className="usage-bars" data-testid="welcome-usage-bars">
            {bars.map((bar) => (
              <div key={bar.day} className="usage-bar" title={`${bar.day} · ${bar.total.toLocaleString(language)}`} data-testid="welcome-usage-bar">
                <span className="usage-bar-fill" style={{ height: `${bar.height}%` }} />
                <span className="usage-bar-label">{monthDay(bar.day)}</span>
              </div>
            ))}
          </div>
          <ul className="usage-legend" data-testid="welcome-usage-models">
            {models.map((m, i) => (
              <li key={m.model_id} data-testid="welcome-usage-model">
                <span className="usage-swatch" style={{ background: seriesColour(i) }} />
                <span className="usage-legend-name">{m.model_name}</span>
                <span className="muted">{t('tokensInOut', { input: shortNumber(m.input_tokens, language), output: shortNumber(m.output_tokens, language) })}</span>
                <span className="usage-share">{shareText(m.input_tokens + m.output_tokens, allTokens)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
