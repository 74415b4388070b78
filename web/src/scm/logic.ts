// What the source control screens derive from the git replies: the file groups and their letters,
// the shown part of a diff, pull-request records read from the GitHub program's JSON, the local
// pull-request search and relative times.
import type { DiffHunk, GitFileStatus } from '../bridge/records';

/** Rows of the page are shown up to this many across the groups; "show more" adds as many again. */
export const FILE_STEP = 200;
/** The diff pane draws at most this many lines. */
export const DIFF_LINE_LIMIT = 2000;

export type GroupId = 'staged' | 'changes' | 'untracked';
export const GROUP_ORDER: readonly GroupId[] = ['staged', 'changes', 'untracked'];

const isUntracked = (f: GitFileStatus) => f.untracked || f.status_code.startsWith('??');
const indexLetter = (f: GitFileStatus) => f.status_code.charAt(0) || ' ';
const treeLetter = (f: GitFileStatus) => f.status_code.charAt(1) || ' ';

/** The page's groups: a file staged and edited again is in both the staged and the changes group. */
export function groupFiles(files: readonly GitFileStatus[]): Record<GroupId, GitFileStatus[]> {
  const groups: Record<GroupId, GitFileStatus[]> = { staged: [], changes: [], untracked: [] };
  for (const f of files) {
    if (isUntracked(f)) {
      groups.untracked.push(f);
      continue;
    }
    const index = indexLetter(f);
    if (index !== ' ' && index !== '?') groups.staged.push(f);
    if (treeLetter(f) !== ' ') groups.changes.push(f);
  }
  return groups;
}

/** The letter of a row in its group; a blank letter falls back to the trimmed code, else "M". */
export function statusLetter(f: GitFileStatus, group: GroupId): string {
  const letter = group === 'staged' ? indexLetter(f) : group === 'changes' ? treeLetter(f) : '?';
  if (letter.trim()) return letter;
  return f.status_code.trim() || 'M';
}

export type LetterClass = 'added' | 'deleted' | 'renamed' | 'modified' | 'untracked';

export function letterClass(letter: string): LetterClass {
  switch (letter) {
    case 'A':
      return 'added';
    case 'D':
      return 'deleted';
    case 'R':
    case 'C':
      return 'renamed';
    case '?':
    case 'U':
      return 'untracked';
    default:
      return 'modified';
  }
}

/** The rows shown of each group when `limit` rows are shown across the groups in their order. */
export function limitGroups(groups: Record<GroupId, GitFileStatus[]>, limit: number): { shown: Record<GroupId, GitFileStatus[]>; hidden: number } {
  let left = limit;
  const shown = { staged: [], changes: [], untracked: [] } as Record<GroupId, GitFileStatus[]>;
  let hidden = 0;
  for (const id of GROUP_ORDER) {
    shown[id] = groups[id].slice(0, Math.max(0, left));
    hidden += groups[id].length - shown[id].length;
    left -= shown[id].length;
  }
  return { shown, hidden };
}

/** The file's name (after the last separator) and its folder, both with "/" separators. */
export function splitPath(path: string): { name: string; folder: string } {
  const parts = path.replace(/\\/g, '/').split('/');
  const name = parts.pop() ?? path;
  return { name, folder: parts.join('/') };
}

export function hunkHeader(h: Pick<DiffHunk, 'old_start' | 'old_count' | 'new_start' | 'new_count'>): string {
  return `@@ -${h.old_start},${h.old_count} +${h.new_start},${h.new_count} @@`;
}

export type LineClass = 'added' | 'removed' | 'note' | 'context';

export function lineClass(line: string): LineClass {
  const c = line.charAt(0);
  return c === '+' ? 'added' : c === '-' ? 'removed' : c === '\\' ? 'note' : 'context';
}

/** The hunks taken in order until `limit` lines, the last one cut; `cut` when lines were left out. */
export function cutHunks(hunks: readonly DiffHunk[], limit = DIFF_LINE_LIMIT): { hunks: DiffHunk[]; cut: boolean } {
  const out: DiffHunk[] = [];
  let total = 0;
  for (const h of hunks) {
    if (total >= limit) return { hunks: out, cut: true };
    const room = limit - total;
    if (h.lines.length > room) {
      out.push({ ...h, lines: h.lines.slice(0, room) });
      return { hunks: out, cut: true };
    }
    out.push(h);
    total += h.lines.length;
  }
  return { hunks: out, cut: false };
}

const normDiffPath = (p: string) => p.replace(/\\/g, '/').replace(/^\.\//, '');

/** Whether a hunk's file names the listed file: equal, or one ends with "/" and the other. */
export function sameDiffFile(a: string, b: string): boolean {
  const x = normDiffPath(a);
  const y = normDiffPath(b);
  return x === y || x.endsWith(`/${y}`) || y.endsWith(`/${x}`);
}

/** The full path of a status row: the root joined with the row's path, unless that is absolute. */
export function fullPath(root: string, path: string): string {
  if (/^[A-Za-z]:[\\/]/.test(path) || path.startsWith('/') || path.startsWith('\\\\')) return path;
  const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
  return `${root.replace(/[\\/]+$/, '')}${sep}${path}`;
}

// ---- pull requests ---------------------------------------------------------------------------

export interface PullRequest {
  number: number;
  title: string;
  author: string;
  state: PrState;
  headRefName: string;
  updatedAt: string;
}

export interface PullRequestDetail extends PullRequest {
  body: string;
  baseRefName: string;
  additions: number;
  deletions: number;
  changedFiles: number;
  url: string;
}

export type PrState = 'draft' | 'merged' | 'closed' | 'open';

type Raw = Record<string, unknown>;
const text = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** An author as its login, else name, else id; a string stands for itself. */
export function authorName(author: unknown): string {
  if (typeof author === 'string') return author;
  if (!author || typeof author !== 'object') return '';
  const a = author as Raw;
  return text(a.login) || text(a.name) || text(a.id);
}

export function prState(raw: { isDraft?: unknown; state?: unknown }): PrState {
  if (raw.isDraft === true) return 'draft';
  const state = typeof raw.state === 'string' && raw.state ? raw.state.toUpperCase() : 'OPEN';
  return state === 'MERGED' ? 'merged' : state === 'CLOSED' ? 'closed' : 'open';
}

function readPr(raw: Raw): PullRequest {
  return {
    number: count(raw.number),
    title: text(raw.title),
    author: authorName(raw.author),
    state: prState(raw),
    headRefName: text(raw.headRefName),
    updatedAt: text(raw.updatedAt),
  };
}

/** The list reply: anything but a JSON list of objects counts as empty. */
export function parsePrList(reply: unknown): PullRequest[] {
  let value: unknown = reply;
  if (typeof reply === 'string') {
    try {
      value = JSON.parse(reply);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(value)) return [];
  return value.filter((r): r is Raw => !!r && typeof r === 'object' && !Array.isArray(r)).map(readPr);
}

/** The view reply; text that is not JSON throws its parse error. */
export function parsePrView(reply: unknown): PullRequestDetail {
  const value: unknown = typeof reply === 'string' ? JSON.parse(reply) : reply;
  const raw = (value && typeof value === 'object' && !Array.isArray(value) ? value : {}) as Raw;
  return {
    ...readPr(raw),
    body: text(raw.body),
    baseRefName: text(raw.baseRefName),
    additions: count(raw.additions),
    deletions: count(raw.deletions),
    changedFiles: count(raw.changedFiles),
    url: text(raw.url),
  };
}

/** The local search: title, number (a leading "#" of the query ignored), "#" + number, or author. */
export function prMatches(pr: PullRequest, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const number = String(pr.number);
  return (
    pr.title.toLowerCase().includes(q) ||
    number.includes(q.replace(/^#/, '')) ||
    `#${number}`.includes(q) ||
    pr.author.toLowerCase().includes(q)
  );
}

// ---- time ------------------------------------------------------------------------------------

export type RelativeTime = { key: 'scmJustNow' | 'scmMinutesAgo' | 'scmHoursAgo' | 'scmDaysAgo'; count: number };

/** Under a minute "just now", then whole minutes, hours or days ago (the texts are translated). */
export function relativeTime(thenMs: number, nowMs: number = Date.now()): RelativeTime {
  const seconds = Math.max(0, Math.floor((nowMs - thenMs) / 1000));
  if (!Number.isFinite(seconds) || seconds < 60) return { key: 'scmJustNow', count: 0 };
  if (seconds < 3600) return { key: 'scmMinutesAgo', count: Math.floor(seconds / 60) };
  if (seconds < 86400) return { key: 'scmHoursAgo', count: Math.floor(seconds / 3600) };
  return { key: 'scmDaysAgo', count: Math.floor(seconds / 86400) };
}

/** The dictionary key of a status letter's meaning, for its tooltip and the legend. */
export function letterNameKey(kind: LetterClass): string {
  return `gitLetter_${kind}`;
}

/** The letters shown, each once with its kind, in the order they first appear. */
export function lettersShown(letters: readonly string[]): Array<{ letter: string; kind: LetterClass }> {
  const seen = new Set<LetterClass>();
  const out: Array<{ letter: string; kind: LetterClass }> = [];
  for (const letter of letters) {
    const kind = letterClass(letter);
    if (seen.has(kind)) continue;
    seen.add(kind);
    out.push({ letter, kind });
  }
  return out;
}
