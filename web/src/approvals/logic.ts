// Reading a pending approval for its card: the request's members, its files, its age, and the
// argument object of a decision.
import type { PendingApproval } from '../bridge/records';
import { mcpToolParts } from '../i18n/toolNames';

export type { PendingApproval } from '../bridge/records';

export type DecisionScope = 'once' | 'turn' | 'session' | 'workspace';

export interface ApprovalView {
  toolName: string | null;
  summary: string | null;
  command: string | null;
  path: string | null;
  files: string[];
  isMcp: boolean;
  /** What the call will do, as the card shows it. */
  effect: Effect;
}

/**
 * What a call will do: the content a file gets, a patch's old and new text, a command with the
 * folder it runs in, an MCP tool with its server and arguments; else its arguments as given.
 */
export type Effect =
  | { kind: 'write'; content: string }
  | { kind: 'patch'; oldText: string; newText: string; all: boolean }
  | { kind: 'shell'; command: string; cwd: string }
  | { kind: 'mcp'; server: string; tool: string; args: string }
  | { kind: 'other'; args: string };

function argsText(args: Obj): string {
  return Object.keys(args).length ? JSON.stringify(args, null, 2) : '';
}

export function effectOf(toolName: string | null, args: Obj): Effect {
  const text = (name: string) => (typeof args[name] === 'string' ? (args[name] as string) : '');
  if (toolName === 'file.write') return { kind: 'write', content: text('content') };
  if (toolName === 'file.patch') return { kind: 'patch', oldText: text('old_text'), newText: text('new_text'), all: args.replace_all === true };
  if (toolName === 'shell.exec') return { kind: 'shell', command: text('command'), cwd: text('cwd') || '.' };
  const mcp = toolName ? mcpToolParts(toolName) : null;
  if (mcp) return { kind: 'mcp', server: mcp.server, tool: mcp.tool, args: argsText(args) };
  return { kind: 'other', args: argsText(args) };
}

/** The first `max` lines of a text and how many more it has. */
export function firstLines(text: string, max: number): { lines: string[]; more: number } {
  const all = text.replace(/\n$/, '').split('\n');
  if (text === '') return { lines: [], more: 0 };
  return { lines: all.slice(0, max), more: Math.max(0, all.length - max) };
}

/** Lines of a text, a final line break not counting as a line of its own. */
export function lineTotal(text: string): number {
  return text === '' ? 0 : text.replace(/\n$/, '').split('\n').length;
}

/** The UTF-8 size of a text. */
export function byteSize(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** The folder a command runs in: its `cwd` within the workspace folder. */
export function commandFolder(root: string | null, cwd: string): string {
  if (cwd.startsWith('/')) return cwd;
  const rel = cwd.replace(/^\.\/?/, '').replace(/\/$/, '');
  if (!root) return rel || '.';
  const base = root.replace(/\/$/, '');
  return rel ? `${base}/${rel}` : base;
}

export type DiffLine = { sign: '-' | '+' | ' '; text: string };

// Above this many cells of the comparison table the middle part is shown as removed then added.
const DIFF_CELLS = 4_000_000;

/**
 * The lines of a replacement as a line diff: unchanged lines with " ", removed ones with "-" and
 * added ones with "+", each removal before the addition that takes its place (a longest common
 * subsequence of the lines, after the common start and end are set aside).
 */
export function patchLines(oldText: string, newText: string): DiffLine[] {
  const split = (t: string) => (t === '' ? [] : t.replace(/\n$/, '').split('\n'));
  const a = split(oldText);
  const b = split(newText);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const same = (lines: string[]) => lines.map((text) => ({ sign: ' ' as const, text }));
  const head = same(a.slice(0, start));
  const tail = same(a.slice(endA));
  const midA = a.slice(start, endA);
  const midB = b.slice(start, endB);
  return [...head, ...middleDiff(midA, midB), ...tail];
}

/** A run of unchanged lines left out of a shown diff, by its length. */
export type DiffGap = { sign: 'gap'; count: number };

/** Unchanged lines kept on each side of a change. */
export const DIFF_CONTEXT = 3;

/**
 * The lines worth showing of a diff: every change with `context` unchanged lines around it; each
 * longer run of unchanged lines becomes one gap that says how many it holds (a gap of one line
 * is no shorter than the line, so that line stays). A diff without changes is shown whole.
 */
export function withContext(lines: readonly DiffLine[], context = DIFF_CONTEXT): Array<DiffLine | DiffGap> {
  const changed = lines.map((l) => l.sign !== ' ');
  if (!changed.includes(true)) return [...lines];
  const near = lines.map((_, i) => {
    for (let d = -context; d <= context; d++) if (changed[i + d]) return true;
    return false;
  });
  const out: Array<DiffLine | DiffGap> = [];
  for (let i = 0; i < lines.length; ) {
    if (near[i]) {
      out.push(lines[i++]);
      continue;
    }
    let end = i;
    while (end < lines.length && !near[end]) end++;
    if (end - i === 1) out.push(lines[i]);
    else out.push({ sign: 'gap', count: end - i });
    i = end;
  }
  return out;
}

function middleDiff(a: string[], b: string[]): DiffLine[] {
  const removed = (text: string) => ({ sign: '-' as const, text });
  const added = (text: string) => ({ sign: '+' as const, text });
  if (a.length === 0 || b.length === 0 || a.length * b.length > DIFF_CELLS) return [...a.map(removed), ...b.map(added)];
  // lcs[i][j]: the longest common subsequence of a[i..] and b[j..], in one flat table.
  const w = b.length + 1;
  const lcs = new Uint32Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      lcs[i * w + j] = a[i] === b[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      out.push({ sign: ' ', text: a[i] });
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j] >= lcs[i * w + j + 1]) {
      out.push(removed(a[i++]));
    } else {
      out.push(added(b[j++]));
    }
  }
  while (i < a.length) out.push(removed(a[i++]));
  while (j < b.length) out.push(added(b[j++]));
  return out;
}

type Obj = Record<string, unknown>;

function asObject(v: unknown): Obj | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null;
}

function nonBlank(v: unknown): string | null {
  return typeof v === 'string' && v.trim() !== '' ? v : null;
}

/** The request as an object: text that is not a JSON object counts as empty. */
export function parseRequest(json: string | null | undefined): Obj {
  if (typeof json !== 'string') return {};
  try {
    return asObject(JSON.parse(json)) ?? {};
  } catch {
    return {};
  }
}

export function readApproval(approval: Pick<PendingApproval, 'request_json'>): ApprovalView {
  const request = parseRequest(approval.request_json);
  const args = asObject(request.arguments) ?? {};
  const pick = (name: string) => nonBlank(request[name]) ?? nonBlank(args[name]);
  const toolName = pick('tool_name');
  const path = pick('path');
  const seen = new Set<string>();
  const files: string[] = [];
  const add = (v: unknown) => {
    if (typeof v !== 'string') return;
    const s = v.trim();
    if (s === '' || seen.has(s)) return;
    seen.add(s);
    files.push(s);
  };
  for (const source of [request, args]) {
    for (const single of ['path', 'file', 'file_path']) add(source[single]);
    for (const list of ['files', 'paths', 'file_paths']) {
      const v = source[list];
      if (Array.isArray(v)) v.forEach(add);
    }
  }
  const shownPath = path?.trim();
  return {
    toolName,
    summary: pick('summary'),
    command: pick('command'),
    path,
    files: files.filter((f) => f !== shownPath),
    isMcp: Boolean(toolName?.startsWith('mcp__')),
    effect: effectOf(toolName, args),
  };
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

/** "just now", then whole minutes, hours and days, in the interface's language. */
export function ageText(createdAtMs: number, nowMs: number, t: Translate): string {
  const seconds = Math.max(0, (nowMs - createdAtMs) / 1000);
  if (seconds < 60) return t('ageJustNow');
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return t('ageMinutes', { count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t('ageHours', { count: hours });
  return t('ageDays', { count: Math.floor(hours / 24) });
}

const RISK_LEVELS = ['read_only', 'low', 'medium', 'high', 'critical'] as const;

/** The risk level's name; a level this interface does not know reads as "unknown risk". */
export function riskText(level: string, t: Translate): string {
  return (RISK_LEVELS as readonly string[]).includes(level) ? t(`risk_${level}`) : t('risk_unknown');
}

export interface DecisionArgs {
  approvalId: string;
  approved: boolean;
  scope: DecisionScope;
  serverWide?: boolean;
}

/** `serverWide` is sent only for an MCP tool with the box ticked. */
export function decisionArgs(id: string, approved: boolean, scope: DecisionScope, isMcp: boolean, serverWide: boolean): DecisionArgs {
  const args: DecisionArgs = { approvalId: id, approved, scope };
  if (isMcp && serverWide) args.serverWide = true;
  return args;
}

/** What an edit tool's call will do, from its arguments' text; null for other calls. */
export function proposedEdit(name: string, argsText: string): Extract<Effect, { kind: 'write' | 'patch' }> | null {
  if (name !== 'file.write' && name !== 'file.patch') return null;
  let args: Obj | null = null;
  try {
    args = asObject(JSON.parse(argsText));
  } catch {
    return null;
  }
  const effect = effectOf(name, args ?? {});
  return effect.kind === 'write' || effect.kind === 'patch' ? effect : null;
}
