// Figures of the context meter.
import { describe, expect, it } from 'vitest';
import {
  breakdownRows,
  compactTokens,
  deriveUsage,
  headerValue,
  placeholderUsage,
  ringLevel,
  usagePercent,
  windowOf,
} from '../src/context/usage';

const info = (estimated: number, extra: object = {}) => ({
  estimated_tokens: estimated,
  included_items: 3,
  truncated_items: 0,
  used_summary: false,
  ...extra,
});

describe('compact token numbers', () => {
  it.each([
    [0, '0'],
    [-5, '0'],
    [999, '999'],
    [999.6, '1000'],
    [1000, '1k'],
    [1500, '1.5k'],
    [2000, '2k'],
    [12345, '12.3k'],
    [1234567, '1.2m'],
    [2000000, '2m'],
  ])('%d → %s', (n, text) => {
    expect(compactTokens(n)).toBe(text);
  });
});

describe('usage', () => {
  const models = [
    { id: 'a', context_window_tokens: 200 },
    { id: 'b', context_window_tokens: null },
    { id: 'c', context_window_tokens: 1000 },
  ];

  it.each([
    [150, 75, 'warning'],
    [182, 91, 'danger'],
    [100, 50, 'normal'],
    [500, 100, 'danger'],
  ])('estimate %d of 200 → %d%% %s', (estimate, pct, level) => {
    const u = deriveUsage(info(estimate), models, 'a');
    expect(Math.round(usagePercent(u) ?? -1)).toBe(pct);
    expect(ringLevel(Math.round(usagePercent(u) ?? 0))).toBe(level);
  });

  it('caps at 100% with no free space', () => {
    const u = deriveUsage(info(500), models, 'a');
    expect(headerValue(u)).toBe('500 / 200 · 100%');
    expect(breakdownRows(u).at(-1)).toMatchObject({ key: 'free', tokens: 0, share: '0.0' });
  });

  it('shows no window for a model without one', () => {
    const u = deriveUsage(info(1500), models, 'b');
    expect(u.windowTokens).toBeNull();
    expect(usagePercent(u)).toBeNull();
    expect(headerValue(u)).toBe('1.5k');
    expect(breakdownRows(u).map((r) => r.key)).toEqual(['messages', 'system_tools', 'system_prompt', 'skills', 'project_context']);
  });

  it('takes the first model for Auto and for an unknown id', () => {
    expect(windowOf(models, '__auto__')).toBe(200);
    expect(windowOf(models, 'gone')).toBe(200);
    expect(windowOf(models, 'c')).toBe(1000);
    expect(windowOf([], 'c')).toBeNull();
  });

  it('sums a breakdown and lists it with shares and free space', () => {
    const breakdown = { messages: 100, system_tools: 50, system_prompt: 25, skills: 0, project_context: 25 };
    const u = deriveUsage(info(9999, { breakdown, truncated_items: 2, used_summary: true }), models, 'c');
    expect(u.usedTokens).toBe(200);
    expect(u).toMatchObject({ truncatedItems: 2, usedSummary: true });
    const rows = breakdownRows(u);
    expect(rows.map((r) => [r.key, r.tokens, r.share])).toEqual([
      ['messages', 100, '10.0'],
      ['system_tools', 50, '5.0'],
      ['system_prompt', 25, '2.5'],
      ['skills', 0, '0.0'],
      ['project_context', 25, '2.5'],
      ['free', 800, '80.0'],
    ]);
    expect(rows.slice(0, 5).map((r) => r.color)).toEqual(['#3b82f6', '#06b6d4', '#8b5cf6', '#10b981', '#f59e0b']);
  });

  it('without a breakdown lists the estimate as messages', () => {
    const rows = breakdownRows(deriveUsage(info(300), models, 'c'));
    expect(rows.map((r) => r.tokens)).toEqual([300, 0, 0, 0, 0, 700]);
  });

  it('starts from nothing used against the window', () => {
    expect(placeholderUsage(4096)).toEqual({ usedTokens: 0, windowTokens: 4096, usedSummary: false, truncatedItems: 0, breakdown: null });
    expect(placeholderUsage(null).windowTokens).toBeNull();
  });
});
