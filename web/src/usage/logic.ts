// The arithmetic of the data and usage screens: ranges in local time, activity buckets, streaks,
// the peak hour, short numbers, per-model series and their chart, daily bars, and the few field
// readings (retention days, backup time, database size). Every function takes "now" explicitly.

import type { DailyUsageRow } from '../bridge/records';

export type { DailyUsageRow };

export type UsageRange = '7d' | '30d' | '90d' | 'all';

export const SETTINGS_RANGES = ['7d', '30d', '90d'] as const;
export const WELCOME_RANGES = ['all', '30d', '7d'] as const;

const RANGE_DAYS: Record<Exclude<UsageRange, 'all'>, number> = { '7d': 7, '30d': 30, '90d': 90 };
const HOUR_MS = 3_600_000;

export interface SessionFacts {
  id: string;
  created_at_ms: number;
  updated_at_ms?: number;
  root_thread_id?: string | null;
}


// ---- days and ranges ---------------------------------------------------------------------------

/** Local midnight of the day `ms` falls in, moved by `days` days (calendar days, so DST is kept). */
export function localMidnight(ms: number, days = 0): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  if (days !== 0) d.setDate(d.getDate() + days);
  return d.getTime();
}

/** The local date of `ms` as "YYYY-MM-DD". */
export function dayKey(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Where a range starts: local midnight of today minus (days − 1) days; none for "all". */
export function rangeStart(range: UsageRange, now: number): number | null {
  if (range === 'all') return null;
  return localMidnight(now, -(RANGE_DAYS[range] - 1));
}

/** The local dates of a bounded range, oldest first, today last. */
export function rangeDays(range: Exclude<UsageRange, 'all'>, now: number): string[] {
  const days: string[] = [];
  for (let i = RANGE_DAYS[range] - 1; i >= 0; i--) days.push(dayKey(localMidnight(now, -i)));
  return days;
}

/** "MM-DD": the date without its year and first dash. */
export function monthDay(day: string): string {
  const dash = day.indexOf('-');
  return dash < 0 ? day : day.slice(dash + 1);
}

// ---- activity grid -----------------------------------------------------------------------------

export const GRID_CELLS = 182;
export const GRID_ROWS = 7;

export interface ActivityBucket {
  start: number;
  /** Exclusive end. */
  end: number;
  count: number;
  level: 0 | 1 | 2 | 3 | 4;
}

/** The bucket bounds of a range, oldest first: days for "all", 12, 4 or 1 hours otherwise. */
export function bucketBounds(range: UsageRange, now: number): Array<[number, number]> {
  const bounds: Array<[number, number]> = [];
  if (range === 'all') {
    for (let i = GRID_CELLS - 1; i >= 0; i--) bounds.push([localMidnight(now, -i), localMidnight(now, -i + 1)]);
    return bounds;
  }
  const hours = range === '90d' ? 12 : range === '30d' ? 4 : 1;
  const count = range === '7d' ? 168 : 180;
  const d = new Date(now);
  d.setMinutes(0, 0, 0);
  d.setHours(Math.floor(d.getHours() / hours) * hours + hours);
  const end = d.getTime();
  const length = hours * HOUR_MS;
  for (let i = count; i >= 1; i--) bounds.push([end - i * length, end - (i - 1) * length]);
  return bounds;
}

/** The grid's 182 cells: placeholders (null) first, then the buckets with their session counts. */
export function activityCells(range: UsageRange, now: number, sessions: readonly SessionFacts[]): Array<ActivityBucket | null> {
  const bounds = bucketBounds(range, now);
  const counts = new Array<number>(bounds.length).fill(0);
  const first = bounds[0][0];
  const last = bounds[bounds.length - 1][1];
  for (const s of sessions) {
    const at = s.created_at_ms;
    if (!(at >= first && at < last)) continue;
    // Bounds are few (≤ 182) and sorted: a binary search keeps thousands of sessions cheap.
    let lo = 0;
    let hi = bounds.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (bounds[mid][0] <= at) lo = mid;
      else hi = mid - 1;
    }
    counts[lo] += 1;
  }
  const cells: Array<ActivityBucket | null> = new Array(GRID_CELLS - bounds.length).fill(null);
  bounds.forEach(([start, end], i) => cells.push({ start, end, count: counts[i], level: Math.min(4, counts[i]) as ActivityBucket['level'] }));
  return cells;
}

// ---- metrics -----------------------------------------------------------------------------------

/** Sessions created at or after `start` (all of them without one). */
export function sessionsInRange<T extends SessionFacts>(sessions: readonly T[], start: number | null): T[] {
  return start === null ? [...sessions] : sessions.filter((s) => s.created_at_ms >= start);
}

/** Distinct local creation dates, sorted. */
export function activeDays(sessions: readonly SessionFacts[]): string[] {
  return [...new Set(sessions.map((s) => dayKey(s.created_at_ms)))].sort();
}

function nextDay(day: string): string {
  const [y, m, d] = day.split('-').map(Number);
  return dayKey(new Date(y, m - 1, d + 1).getTime());
}

/** The longest run of consecutive dates among `days` (sorted, distinct). */
export function longestStreak(days: readonly string[]): number {
  let best = 0;
  let run = 0;
  for (let i = 0; i < days.length; i++) {
    run = i > 0 && nextDay(days[i - 1]) === days[i] ? run + 1 : 1;
    best = Math.max(best, run);
  }
  return best;
}

/** Consecutive days with sessions ending today, or ending yesterday when today has none. */
export function currentStreak(days: readonly string[], now: number): number {
  const have = new Set(days);
  let offset = have.has(dayKey(now)) ? 0 : -1;
  let streak = 0;
  while (have.has(dayKey(localMidnight(now, offset)))) {
    streak += 1;
    offset -= 1;
  }
  return streak;
}

/** The local hour of day with most creations (the earliest on a tie); null without sessions. */
export function peakHour(sessions: readonly SessionFacts[]): number | null {
  if (sessions.length === 0) return null;
  const counts = new Array<number>(24).fill(0);
  for (const s of sessions) counts[new Date(s.created_at_ms).getHours()] += 1;
  let best = 0;
  for (let h = 1; h < 24; h++) if (counts[h] > counts[best]) best = h;
  return best;
}

export const MESSAGE_SESSIONS = 60;
export const MESSAGE_ITEMS = 1000;

/** The sessions whose root threads the message count reads: the first 60 that have one. */
export function messageSessions<T extends SessionFacts>(sessions: readonly T[]): T[] {
  return sessions.filter((s) => !!s.root_thread_id).slice(0, MESSAGE_SESSIONS);
}

/**
 * The message count: user and assistant messages of the threads read; "+" when more than 60
 * sessions have a root thread or a thread filled its whole page (more may exist).
 */
export function messageCountText(
  sessions: readonly SessionFacts[],
  threads: ReadonlyArray<ReadonlyArray<{ kind?: string; role?: string | null }>>,
  locale: string,
): string {
  const withThread = sessions.filter((s) => !!s.root_thread_id).length;
  if (withThread === 0) return '0';
  let count = 0;
  for (const items of threads) for (const item of items) if (item.kind === 'message' && (item.role === 'user' || item.role === 'assistant')) count += 1;
  const more = withThread > MESSAGE_SESSIONS || threads.some((items) => items.length === MESSAGE_ITEMS);
  return `${count.toLocaleString(locale)}${more ? '+' : ''}`;
}

// ---- numbers -----------------------------------------------------------------------------------

/** Stat-card form: millions ("M", a decimal below 10 M), thousands ("K", a decimal below 100 K), else grouped digits. */
export function shortNumber(value: number, locale: string): string {
  const v = Number.isFinite(value) ? value : 0;
  if (v >= 1_000_000) return v >= 10_000_000 ? `${Math.round(v / 1_000_000)}M` : `${(v / 1_000_000).toFixed(1)}M`;
  if (v >= 1_000) return v >= 100_000 ? `${Math.round(v / 1_000)}K` : `${(v / 1_000).toFixed(1)}K`;
  return v.toLocaleString(locale);
}

/** A share of a whole as a percentage with one decimal ("12.5%"); "0.0%" of nothing. */
export function shareText(part: number, whole: number): string {
  return `${(whole > 0 ? (part / whole) * 100 : 0).toFixed(1)}%`;
}

/** The database file's size: bytes below 1 KiB, KB with one decimal below 1 MiB, else MB with two. */
export function databaseSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}

export const RETENTION = { fallback: 90, min: 1, max: 3650 };

/** The retention field as sent: whole days within 1..3650; empty or not a whole number → 90. */
export function retentionDays(text: string): number {
  const trimmed = text.trim();
  if (!/^[+-]?\d+$/.test(trimmed)) return RETENTION.fallback;
  return Math.min(RETENTION.max, Math.max(RETENTION.min, Number(trimmed)));
}

/** A stored backup time: a finite number above 0, else none. */
export function backupTime(raw: string | null): number | null {
  if (raw === null || raw.trim() === '') return null;
  const n = Number(raw);
  return Number.isFinite(n) && n > 0 ? n : null;
}

/** The folder part of a path: the text before its last "/" or "\". */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut <= 0 ? (cut === 0 ? '/' : path) : path.slice(0, cut);
}

// ---- per-model series and the chart ------------------------------------------------------------

export const OTHER_SERIES = '__other__';
export const SERIES_KEPT = 8;

export interface UsageSeries {
  key: string;
  name: string;
  input: number;
  output: number;
  calls: number;
  /** Tokens (input + output) per day of the range. */
  perDay: number[];
  /** Rank in the palette; null for the merged rest. */
  rank: number | null;
}

/**
 * Per-model series over the range's days (rows of other days are ignored), most tokens first;
 * beyond the first eight the rest is merged into one series named `otherName`.
 */
export function usageSeries(rows: readonly DailyUsageRow[], days: readonly string[], otherName: string): UsageSeries[] {
  const index = new Map(days.map((d, i) => [d, i]));
  const byModel = new Map<string, UsageSeries>();
  for (const row of rows) {
    const at = index.get(row.day);
    if (at === undefined) continue;
    let series = byModel.get(row.model_id);
    if (!series) {
      series = { key: row.model_id, name: row.model_name || row.model_id, input: 0, output: 0, calls: 0, perDay: new Array(days.length).fill(0), rank: 0 };
      byModel.set(row.model_id, series);
    }
    series.input += row.input_tokens;
    series.output += row.output_tokens;
    series.calls += row.call_count;
    series.perDay[at] += row.input_tokens + row.output_tokens;
  }
  const sorted = [...byModel.values()].sort((a, b) => b.input + b.output - (a.input + a.output));
  const kept = sorted.slice(0, SERIES_KEPT).map((s, i) => ({ ...s, rank: i }));
  const rest = sorted.slice(SERIES_KEPT);
  if (rest.length === 0) return kept;
  const other: UsageSeries = { key: OTHER_SERIES, name: otherName, input: 0, output: 0, calls: 0, perDay: new Array(days.length).fill(0), rank: null };
  for (const s of rest) {
    other.input += s.input;
    other.output += s.output;
    other.calls += s.calls;
    s.perDay.forEach((v, i) => (other.perDay[i] += v));
  }
  return [...kept, other];
}

export interface UsageTotals {
  input: number;
  output: number;
  calls: number;
  tokens: number;
}

export function usageTotals(series: readonly UsageSeries[]): UsageTotals {
  const input = series.reduce((n, s) => n + s.input, 0);
  const output = series.reduce((n, s) => n + s.output, 0);
  return { input, output, calls: series.reduce((n, s) => n + s.calls, 0), tokens: input + output };
}

/** Each series' running sum per day. */
export function cumulative(series: readonly UsageSeries[]): number[][] {
  return series.map((s) => {
    let sum = 0;
    return s.perDay.map((v) => (sum += v));
  });
}

/** The chart's vertical scale: the largest stacked total, at least 1. */
export function chartMax(cumulativeRows: readonly number[][], dayCount: number): number {
  let max = 1;
  for (let d = 0; d < dayCount; d++) max = Math.max(max, cumulativeRows.reduce((n, row) => n + row[d], 0));
  return max;
}

/** Evenly spaced label positions: round(i ÷ (k − 1) × (n − 1)) for i < k, duplicates dropped; all days when n ≤ k. */
export function dayLabelIndexes(n: number, k: number): number[] {
  if (n <= k) return Array.from({ length: n }, (_, i) => i);
  const out: number[] = [];
  for (let i = 0; i < k; i++) {
    const at = Math.round((i / (k - 1)) * (n - 1));
    if (out[out.length - 1] !== at) out.push(at);
  }
  return out;
}

// ---- the welcome overview's daily bars ---------------------------------------------------------

export const MAX_BARS = 12;

export interface DailyBar {
  day: string;
  total: number;
  /** Height as a percentage of the largest bar, at least 3. */
  height: number;
}

/** At most twelve bars: more days are grouped by ceil(n ÷ 12), each group summed and named by its last day. */
export function dailyBars(daily: ReadonlyArray<{ day: string; input_tokens: number; output_tokens: number }>): DailyBar[] {
  const size = daily.length > MAX_BARS ? Math.ceil(daily.length / MAX_BARS) : 1;
  const groups: Array<{ day: string; total: number }> = [];
  for (let i = 0; i < daily.length; i += size) {
    const part = daily.slice(i, i + size);
    groups.push({ day: part[part.length - 1].day, total: part.reduce((n, d) => n + d.input_tokens + d.output_tokens, 0) });
  }
  const max = Math.max(0, ...groups.map((g) => g.total));
  return groups.map((g) => ({ ...g, height: max > 0 ? Math.max(3, (g.total / max) * 100) : 3 }));
}
