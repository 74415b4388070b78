// The arithmetic of the data and usage screens, in a time zone with daylight saving (Berlin moves
// its clocks forward on 29 March 2026), so local days and hours are tested where they differ.
process.env.TZ = 'Europe/Berlin';

import { describe, expect, it } from 'vitest';
import {
  activeDays,
  activityCells,
  backupTime,
  bucketBounds,
  chartMax,
  cumulative,
  currentStreak,
  dailyBars,
  databaseSizeText,
  dayKey,
  dayLabelIndexes,
  folderOf,
  longestStreak,
  messageCountText,
  messageSessions,
  monthDay,
  peakHour,
  rangeDays,
  rangeStart,
  retentionDays,
  sessionsInRange,
  shareText,
  shortNumber,
  usageSeries,
  usageTotals,
  type DailyUsageRow,
  type SessionFacts,
} from '../src/usage/logic';

const at = (text: string) => new Date(text).getTime();
const session = (created: string, extra: Partial<SessionFacts> = {}): SessionFacts => ({ id: created, created_at_ms: at(created), root_thread_id: `t-${created}`, ...extra });

describe('ranges', () => {
  it.each([
    ['7d', '2026-03-18T15:30:00', '2026-03-12T00:00:00'],
    ['30d', '2026-03-18T15:30:00', '2026-02-17T00:00:00'],
    ['90d', '2026-03-18T15:30:00', '2025-12-19T00:00:00'],
    // Across the spring change the start is still local midnight.
    ['7d', '2026-04-01T00:10:00', '2026-03-26T00:00:00'],
    ['30d', '2026-03-18T00:00:00', '2026-02-17T00:00:00'],
  ] as const)('%s at %s starts at %s', (range, now, start) => {
    expect(rangeStart(range, at(now))).toBe(at(start));
  });

  it('"all" has no start', () => {
    expect(rangeStart('all', at('2026-03-18T15:30:00'))).toBeNull();
  });

  it('lists the days of a range, today last, each once across the clock change', () => {
    const days = rangeDays('7d', at('2026-04-01T00:10:00'));
    expect(days).toEqual(['2026-03-26', '2026-03-27', '2026-03-28', '2026-03-29', '2026-03-30', '2026-03-31', '2026-04-01']);
    expect(rangeDays('90d', at('2026-03-18T12:00:00'))).toHaveLength(90);
  });

  it('keeps sessions at or after the start', () => {
    const list = [session('2026-03-12T00:00:00'), session('2026-03-11T23:59:59')];
    expect(sessionsInRange(list, at('2026-03-12T00:00:00')).map((s) => s.id)).toEqual(['2026-03-12T00:00:00']);
    expect(sessionsInRange(list, null)).toHaveLength(2);
  });
});

describe('activity buckets', () => {
  it.each([
    // range, now, buckets, first start, last end
    ['7d', '2026-03-18T15:30:00', 168, '2026-03-11T16:00:00', '2026-03-18T16:00:00'],
    ['30d', '2026-03-18T15:30:00', 180, '2026-02-16T16:00:00', '2026-03-18T16:00:00'],
    ['90d', '2026-03-18T15:30:00', 180, '2025-12-19T00:00:00', '2026-03-19T00:00:00'],
    ['90d', '2026-03-18T11:59:59', 180, '2025-12-18T12:00:00', '2026-03-18T12:00:00'],
    ['all', '2026-03-18T15:30:00', 182, '2025-09-18T00:00:00', '2026-03-19T00:00:00'],
  ] as const)('%s at %s: %i buckets from %s to %s', (range, now, count, first, last) => {
    const bounds = bucketBounds(range, at(now));
    expect(bounds).toHaveLength(count);
    expect(bounds[0][0]).toBe(at(first));
    expect(bounds[count - 1][1]).toBe(at(last));
    // Contiguous: each bucket ends where the next starts.
    for (let i = 1; i < count; i++) expect(bounds[i][0]).toBe(bounds[i - 1][1]);
  });

  it('day buckets over the spring change are local days (one of 23 hours)', () => {
    const bounds = bucketBounds('all', at('2026-03-30T10:00:00'));
    const change = bounds.find(([start]) => start === at('2026-03-29T00:00:00'))!;
    expect(change[1] - change[0]).toBe(23 * 3_600_000);
  });

  it('places placeholders first and counts sessions of any range into their buckets, capped at level 4', () => {
    const now = at('2026-03-18T15:30:00');
    const sessions = [
      ...Array.from({ length: 6 }, (_, i) => session(`2026-03-18T15:0${i}:00`)),
      session('2026-03-18T14:59:59'),
      session('2026-03-18T16:00:00'), // after the last bucket
      session('2025-01-01T10:00:00'), // before the first
    ];
    const cells = activityCells('7d', now, sessions);
    expect(cells).toHaveLength(182);
    expect(cells.slice(0, 14).every((c) => c === null)).toBe(true);
    expect(cells[181]).toMatchObject({ start: at('2026-03-18T15:00:00'), count: 6, level: 4 });
    expect(cells[180]).toMatchObject({ count: 1, level: 1 });
    expect(cells.filter((c) => c !== null).reduce((n, c) => n + c!.count, 0)).toBe(7);
  });
});

describe('streaks, active days and the peak hour', () => {
  const now = at('2026-03-18T15:30:00');
  it.each([
    ['today and the two days before', ['2026-03-18', '2026-03-17', '2026-03-16'], 3, 3],
    ['yesterday but none today', ['2026-03-17'], 1, 1],
    ['yesterday and the day before, none today', ['2026-03-17', '2026-03-16', '2026-03-10'], 2, 2],
    ['only two days ago', ['2026-03-16'], 0, 1],
    ['a longer run in the past', ['2026-03-18', '2026-03-01', '2026-03-02', '2026-03-03', '2026-03-04'], 1, 4],
    ['across the month end', ['2026-02-27', '2026-02-28', '2026-03-01'], 0, 3],
    ['across the clock change', ['2026-03-28', '2026-03-29', '2026-03-30'], 0, 3],
    ['no sessions', [], 0, 0],
  ])('%s', (_, days, current, longest) => {
    const sessions = days.map((d) => session(`${d}T09:00:00`));
    const distinct = activeDays(sessions);
    expect(distinct).toHaveLength(new Set(days).size);
    expect(currentStreak(distinct, now)).toBe(current);
    expect(longestStreak(distinct)).toBe(longest);
  });

  it('counts a session late at night on its local day', () => {
    expect(activeDays([session('2026-03-17T23:59:00'), session('2026-03-18T00:01:00')])).toEqual(['2026-03-17', '2026-03-18']);
    expect(dayKey(at('2026-03-18T00:00:00'))).toBe('2026-03-18');
  });

  it.each([
    ['most sessions', ['09:10', '14:00', '14:30', '22:00'], 14],
    ['the earliest hour on a tie', ['22:00', '07:00', '22:10', '07:50'], 7],
    ['midnight', ['00:00', '00:59'], 0],
  ])('peak hour: %s', (_, times, hour) => {
    expect(peakHour(times.map((t) => session(`2026-03-18T${t}:00`)))).toBe(hour);
  });

  it('has no peak hour without sessions', () => {
    expect(peakHour([])).toBeNull();
  });
});

describe('message count', () => {
  const items = (n: number) => Array.from({ length: n }, (_, i) => ({ kind: 'message', role: i % 2 ? 'assistant' : 'user' }));
  const many = (n: number) => Array.from({ length: n }, (_, i) => session(`2026-03-18T10:00:00`, { id: `s${i}` }));

  it('reads the first 60 sessions that have a root thread, in list order', () => {
    const list = [session('2026-03-18T10:00:00', { id: 'none', root_thread_id: null }), ...many(70)];
    const read = messageSessions(list);
    expect(read).toHaveLength(60);
    expect(read[0].id).toBe('s0');
  });

  it.each([
    ['counts only user and assistant messages', many(2), [[...items(3), { kind: 'tool_call', role: 'assistant' }, { kind: 'message', role: 'system' }], items(2)], '5'],
    ['marks more than 60 sessions', many(61), [items(4)], '4+'],
    ['marks a thread that filled its page', many(3), [items(1000), items(1)], '1,001+'],
    ['exactly 60 sessions and short threads', many(60), [items(2)], '2'],
    ['no session with a root thread', [session('2026-03-18T10:00:00', { root_thread_id: null })], [], '0'],
  ])('%s', (_, sessions, threads, text) => {
    expect(messageCountText(sessions, threads, 'en-US')).toBe(text);
  });
});

describe('numbers', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1_000, '1.0K'],
    [1_540, '1.5K'],
    [99_940, '99.9K'],
    [100_000, '100K'],
    [123_456, '123K'],
    [1_000_000, '1.0M'],
    [2_345_678, '2.3M'],
    [10_000_000, '10M'],
    [123_456_789, '123M'],
  ])('short form of %i is %s', (value, text) => {
    expect(shortNumber(value, 'en-US')).toBe(text);
  });

  it('groups small numbers in the locale', () => {
    expect(shortNumber(999, 'de')).toBe('999');
    expect(messageCountText([session('2026-03-18T10:00:00')], [Array.from({ length: 1234 }, () => ({ kind: 'message', role: 'user' }))], 'de')).toBe('1.234');
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.00 MB'],
    [5 * 1024 * 1024 + 300_000, '5.29 MB'],
  ])('database size %i reads %s', (bytes, text) => {
    expect(databaseSizeText(bytes)).toBe(text);
  });

  it.each([
    ['', 90],
    ['   ', 90],
    ['abc', 90],
    ['12.5', 90],
    ['1e3', 90],
    ['0', 1],
    ['-4', 1],
    ['1', 1],
    [' 30 ', 30],
    ['3650', 3650],
    ['5000', 3650],
  ])('retention "%s" sends %i', (text, days) => {
    expect(retentionDays(text)).toBe(days);
  });

  it.each([
    [null, null],
    ['', null],
    ['0', null],
    ['-5', null],
    ['abc', null],
    ['Infinity', null],
    ['1773819000000', 1773819000000],
  ])('stored backup time %s reads %s', (raw, value) => {
    expect(backupTime(raw)).toBe(value);
  });

  it.each([
    ['/home/me/.Kestrune/config.json', '/home/me/.Kestrune'],
    ['C:\\Users\\me\\.Kestrune\\config.json', 'C:\\Users\\me\\.Kestrune'],
    ['/config.json', '/'],
    ['config.json', 'config.json'],
  ])('the folder of %s is %s', (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });

  it('shares have one decimal and nothing of nothing', () => {
    expect(shareText(1, 3)).toBe('33.3%');
    expect(shareText(0, 0)).toBe('0.0%');
  });
});

describe('series', () => {
  const days = ['2026-03-16', '2026-03-17', '2026-03-18'];
  const row = (day: string, model: number, tokens: number, calls = 1): DailyUsageRow => ({
    day,
    model_id: `m${model}`,
    model_name: `Model ${model}`,
    input_tokens: tokens,
    output_tokens: tokens / 2,
    call_count: calls,
  });

  it('sums per model and day, ignores days outside the range, and sorts by tokens', () => {
    const series = usageSeries([row('2026-03-16', 1, 100), row('2026-03-18', 1, 100), row('2026-03-17', 2, 1000), row('2026-03-01', 3, 99999)], days, 'Other');
    expect(series.map((s) => s.key)).toEqual(['m2', 'm1']);
    expect(series[1]).toMatchObject({ input: 200, output: 100, calls: 2, perDay: [150, 0, 150], rank: 1 });
    expect(usageTotals(series)).toEqual({ input: 1200, output: 600, calls: 3, tokens: 1800 });
  });

  it('keeps eight models and merges the rest into "Other" with a neutral rank', () => {
    const rows = Array.from({ length: 10 }, (_, k) => row(days[k % 3], k, (10 - k) * 100, 2));
    const series = usageSeries(rows, days, 'Other');
    expect(series).toHaveLength(9);
    expect(series.slice(0, 8).map((s) => s.key)).toEqual(['m0', 'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7']);
    expect(series[8]).toMatchObject({ key: '__other__', name: 'Other', input: 300, output: 150, calls: 4, rank: null });
    expect(series[8].perDay).toEqual([150, 0, 300]);
    // Merging keeps every token.
    expect(usageTotals(series).input).toBe(rows.reduce((n, r) => n + r.input_tokens, 0));
  });

  it('merges nothing with exactly eight models', () => {
    const series = usageSeries(Array.from({ length: 8 }, (_, k) => row(days[0], k, 100 + k)), days, 'Other');
    expect(series.map((s) => s.key)).not.toContain('__other__');
  });

  it('stacks cumulative sums; the scale is the largest stacked total, at least 1', () => {
    const series = usageSeries([row('2026-03-16', 1, 100), row('2026-03-18', 1, 100), row('2026-03-17', 2, 20)], days, 'Other');
    const rows = cumulative(series);
    expect(rows).toEqual([
      [150, 150, 300],
      [0, 30, 30],
    ]);
    expect(chartMax(rows, days.length)).toBe(330);
    expect(chartMax([], 3)).toBe(1);
  });
});

describe('day labels and daily bars', () => {
  it.each([
    [30, 5, [0, 7, 15, 22, 29]],
    [90, 5, [0, 22, 45, 67, 89]],
    [7, 7, [0, 1, 2, 3, 4, 5, 6]],
    [3, 5, [0, 1, 2]],
    [6, 5, [0, 1, 3, 4, 5]],
    [1, 5, [0]],
  ])('%i days with %i labels: %j', (n, k, indexes) => {
    expect(dayLabelIndexes(n, k)).toEqual(indexes);
  });

  it('shows a day as month and day', () => {
    expect(monthDay('2026-03-08')).toBe('03-08');
  });

  const daily = (n: number) => Array.from({ length: n }, (_, i) => ({ day: `2026-01-${String(i + 1).padStart(2, '0')}`, input_tokens: i + 1, output_tokens: 0 }));

  it.each([
    [0, 0, 1],
    [5, 5, 1],
    [12, 12, 1],
    [13, 7, 2],
    [30, 10, 3],
  ])('%i days give %i bars of %i days', (n, bars, size) => {
    const out = dailyBars(daily(n));
    expect(out).toHaveLength(bars);
    if (n > 0) {
      expect(out.at(-1)!.day).toBe(daily(n).at(-1)!.day);
      expect(out[0].total).toBe(daily(n).slice(0, size).reduce((s, d) => s + d.input_tokens, 0));
      expect(Math.max(...out.map((b) => b.height))).toBe(100);
    }
  });

  it('keeps a tiny bar visible', () => {
    const out = dailyBars([{ day: '2026-01-01', input_tokens: 1, output_tokens: 0 }, { day: '2026-01-02', input_tokens: 1000, output_tokens: 0 }]);
    expect(out.map((b) => b.height)).toEqual([3, 100]);
  });
});
