// Figures of the context meter: what the next turn's context holds against the model's window.
import type { ContextBreakdown, ContextInfo } from '../bridge/records';
import { AUTO_MODEL, type ModelInfo } from '../models/logic';

export type { ContextBreakdown, ContextInfo } from '../bridge/records';

export interface ContextUsage {
  usedTokens: number;
  /** null when the model names no window. */
  windowTokens: number | null;
  usedSummary: boolean;
  truncatedItems: number;
  breakdown: ContextBreakdown | null;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The window of the selected model, else of the first model ("Auto" counts as no selection). */
export function windowOf(models: readonly ModelInfo[], selectedId: string | null | undefined): number | null {
  const chosen = selectedId && selectedId !== AUTO_MODEL ? models.find((m) => m.id === selectedId) : undefined;
  const model = chosen ?? models[0];
  const w = model?.context_window_tokens;
  return typeof w === 'number' && w > 0 ? w : null;
}

export function deriveUsage(
  info: Pick<ContextInfo, 'estimated_tokens' | 'used_summary' | 'truncated_items'> & { breakdown?: ContextBreakdown | null },
  models: readonly ModelInfo[],
  selectedId: string | null | undefined,
): ContextUsage {
  const b = info.breakdown ?? null;
  const used = b
    ? num(b.messages) + num(b.system_tools) + num(b.system_prompt) + num(b.skills) + num(b.project_context)
    : num(info.estimated_tokens);
  return {
    usedTokens: used,
    windowTokens: windowOf(models, selectedId),
    usedSummary: Boolean(info.used_summary),
    truncatedItems: num(info.truncated_items),
    breakdown: b,
  };
}

/** Before the figures arrive: nothing used, the chip's model's window. */
export function placeholderUsage(window: number | null | undefined): ContextUsage {
  return {
    usedTokens: 0,
    windowTokens: typeof window === 'number' && window > 0 ? window : null,
    usedSummary: false,
    truncatedItems: 0,
    breakdown: null,
  };
}

/** used / window × 100, at most 100 (unrounded); null without a window. */
export function usagePercent(u: Pick<ContextUsage, 'usedTokens' | 'windowTokens'>): number | null {
  if (!u.windowTokens || u.windowTokens <= 0) return null;
  return Math.min(100, (u.usedTokens / u.windowTokens) * 100);
}

export type RingLevel = 'normal' | 'warning' | 'danger';

export function ringLevel(roundedPercent: number): RingLevel {
  if (roundedPercent >= 90) return 'danger';
  if (roundedPercent >= 75) return 'warning';
  return 'normal';
}

/** 999 → "999", 1500 → "1.5k", 2000 → "2k", 1234567 → "1.2m"; never below 0. */
export function compactTokens(value: number): string {
  const v = Math.max(0, Number.isFinite(value) ? value : 0);
  const oneDecimal = (x: number) => {
    const r = Math.round(x * 10) / 10;
    return Number.isInteger(r) ? String(r) : r.toFixed(1);
  };
  if (v >= 1_000_000) return `${oneDecimal(v / 1_000_000)}m`;
  if (v >= 1_000) return `${oneDecimal(v / 1_000)}k`;
  return String(Math.round(v));
}

export interface BreakdownRow {
  key: string;
  labelKey: string;
  color: string;
  tokens: number;
  /** Share of the window in percent with one decimal; null without a window. */
  share: string | null;
}

const CATEGORIES: ReadonlyArray<[keyof ContextBreakdown, string, string]> = [
  ['messages', 'messagesTokens', '#3b82f6'],
  ['system_tools', 'systemToolsTokens', '#06b6d4'],
  ['system_prompt', 'systemPromptTokens', '#8b5cf6'],
  ['skills', 'skillsTokens', '#10b981'],
  ['project_context', 'projectContextTokens', '#f59e0b'],
];

export const FREE_SPACE_COLOR = 'var(--line)';

/** The popover's rows: five categories, then free space when a window is known. */
export function breakdownRows(u: ContextUsage): BreakdownRow[] {
  const share = (n: number) => (u.windowTokens ? ((n / u.windowTokens) * 100).toFixed(1) : null);
  const rows: BreakdownRow[] = CATEGORIES.map(([field, labelKey, color]) => {
    const tokens = u.breakdown ? num(u.breakdown[field]) : field === 'messages' ? u.usedTokens : 0;
    return { key: field, labelKey, color, tokens, share: share(tokens) };
  });
  if (u.windowTokens) {
    const sum = rows.reduce((acc, r) => acc + r.tokens, 0);
    const free = Math.max(0, u.windowTokens - sum);
    rows.push({ key: 'free', labelKey: 'freeSpace', color: FREE_SPACE_COLOR, tokens: free, share: share(free) });
  }
  return rows;
}

/** The popover header's value: "used / window · pct%" or the used tokens alone. */
export function headerValue(u: ContextUsage): string {
  const pct = usagePercent(u);
  if (pct === null) return compactTokens(u.usedTokens);
  return `${compactTokens(u.usedTokens)} / ${compactTokens(u.windowTokens ?? 0)} · ${Math.round(pct)}%`;
}
