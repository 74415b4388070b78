// Reading a pending approval for its card: the request's members, its files, its age, and the
// argument object of a decision.
import type { PendingApproval } from '../bridge/records';

export type { PendingApproval } from '../bridge/records';

export type DecisionScope = 'once' | 'turn' | 'session' | 'workspace';

export interface ApprovalView {
  toolName: string | null;
  summary: string | null;
  command: string | null;
  path: string | null;
  files: string[];
  isMcp: boolean;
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
