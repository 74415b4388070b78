// The small Markdown subset the interface draws itself: fenced code, headings, lists, tables,
// quotes, paragraphs, and inline bold, emphasis, code and links, plus detection of file paths
// mentioned in the text. Pure functions: the view turns their output into elements (never HTML).
import { lastPathSegment } from '../lib/path';

export type Block =
  | { type: 'code'; language: string; code: string }
  | { type: 'heading'; level: number; text: string }
  | { type: 'list'; ordered: boolean; items: string[] }
  | { type: 'table'; header: string[]; rows: string[][] }
  | { type: 'quote'; lines: string[] }
  | { type: 'paragraph'; lines: string[] };

const FENCE = /```([^\n`]*)\n?([\s\S]*?)(?:```|$)/g;
const HEADING = /^(#{1,4})\s+(.*)$/;
const LIST_ITEM = /^\s*([-*+]|\d+[.)])\s+(.*)$/;
const ORDERED_MARK = /^\s*\d+[.)]/;
const ROW = /^\s*\|.*\|\s*$/;
const SEPARATOR = /^\s*\|[|:\-\s]*\|\s*$/;
const QUOTE = /^\s*>/;

export function parseBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let last = 0;
  FENCE.lastIndex = 0;
  for (let m = FENCE.exec(text); m; m = FENCE.exec(text)) {
    // An empty match at the very end means nothing more to find.
    if (m[0].length === 0) break;
    parsePiece(text.slice(last, m.index), blocks);
    const language = m[1].trim();
    const code = m[2].endsWith('\n') ? m[2].slice(0, -1) : m[2];
    if (code !== '' || language !== '') blocks.push({ type: 'code', language, code });
    last = m.index + m[0].length;
  }
  parsePiece(text.slice(last), blocks);
  return blocks;
}

function isTableStart(lines: string[], i: number): boolean {
  return ROW.test(lines[i]) && i + 1 < lines.length && SEPARATOR.test(lines[i + 1]);
}

function startsBlock(lines: string[], i: number): boolean {
  const line = lines[i];
  return HEADING.test(line) || LIST_ITEM.test(line) || QUOTE.test(line) || isTableStart(lines, i);
}

export function splitCells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').map((c) => c.trim());
}

function parsePiece(piece: string, out: Block[]): void {
  if (!piece) return;
  const lines = piece.split('\n');
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i += 1;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      out.push({ type: 'heading', level: heading[1].length, text: heading[2] });
      i += 1;
      continue;
    }
    if (LIST_ITEM.test(line)) {
      const ordered = ORDERED_MARK.test(line);
      const items: string[] = [];
      while (i < lines.length) {
        const m = LIST_ITEM.exec(lines[i]);
        if (!m) break;
        items.push(m[2]);
        i += 1;
      }
      out.push({ type: 'list', ordered, items });
      continue;
    }
    if (isTableStart(lines, i)) {
      const header = splitCells(line);
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && ROW.test(lines[i])) {
        rows.push(splitCells(lines[i]));
        i += 1;
      }
      out.push({ type: 'table', header, rows });
      continue;
    }
    if (QUOTE.test(line)) {
      const quoted: string[] = [];
      while (i < lines.length && QUOTE.test(lines[i])) {
        quoted.push(lines[i].replace(/^\s*> ?/, ''));
        i += 1;
      }
      out.push({ type: 'quote', lines: quoted });
      continue;
    }
    const para: string[] = [line];
    i += 1;
    while (i < lines.length && lines[i].trim() !== '' && !startsBlock(lines, i)) {
      para.push(lines[i]);
      i += 1;
    }
    out.push({ type: 'paragraph', lines: para });
  }
}

// ---- inline ----

export type Inline =
  | { type: 'text'; text: string }
  | { type: 'bold'; text: string }
  | { type: 'emphasis'; text: string }
  | { type: 'code'; text: string }
  | { type: 'link'; label: string; target: string };

const INLINE = /\*\*([^*]+)\*\*|`([^`]+)`|\[([^\]]+)\]\(([^)]+)\)|\*([^*\s][^*]*)\*/g;

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  INLINE.lastIndex = 0;
  for (let m = INLINE.exec(text); m; m = INLINE.exec(text)) {
    if (m.index > last) out.push({ type: 'text', text: text.slice(last, m.index) });
    if (m[1] !== undefined) out.push({ type: 'bold', text: m[1] });
    else if (m[2] !== undefined) out.push({ type: 'code', text: m[2] });
    else if (m[3] !== undefined) out.push({ type: 'link', label: m[3], target: m[4] });
    else out.push({ type: 'emphasis', text: m[5] });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ type: 'text', text: text.slice(last) });
  return out;
}

// ---- paths ----

const DRIVE = /^[A-Za-z]:[\\/]/;
// A scheme is followed by something other than a digit: "main.ts:12" is a file and a line.
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:(?!\d)/;
const EXTENSION_END = /\.[\p{L}\p{N}]{1,8}$/u;
const LINE_SUFFIX = /:(\d+)(?::(\d+))?$/;

/** Whether the text starts with a URL scheme (a drive letter is not one). */
export function startsWithScheme(text: string): boolean {
  return SCHEME.test(text) && !DRIVE.test(text);
}

/** A plausible file path (absolute, relative with a separator, or a bare name with an extension). */
export function isPathLike(raw: string): boolean {
  let s = raw.trim();
  if (s.length >= 1 && (s[0] === '"' || s[0] === "'")) s = s.slice(1);
  if (s.length >= 1 && (s.endsWith('"') || s.endsWith("'"))) s = s.slice(0, -1);
  if (s === '' || s.includes('\n') || startsWithScheme(s)) return false;
  // A command line rather than a path.
  if (/\s(?:--?\w|&&|\||<|>)/.test(s)) return false;
  if (DRIVE.test(s) || s.startsWith('\\\\') || s.startsWith('/') || s.startsWith('./') || s.startsWith('.\\')) return true;
  if (s.includes('/') || s.includes('\\')) return true;
  return EXTENSION_END.test(s) && !/\s/.test(s);
}

export interface FileReference {
  path: string;
  line?: number;
  column?: number;
}

/** Splits a trailing ":line" or ":line:column" off a reference. */
export function splitReference(raw: string): FileReference {
  const s = raw.trim().replace(/^["'`]+|["'`]+$/g, '');
  const m = LINE_SUFFIX.exec(s);
  if (!m) return { path: s };
  return { path: s.slice(0, m.index), line: Number(m[1]), column: m[2] !== undefined ? Number(m[2]) : undefined };
}

/** Whether the text names a file the renderer may open. */
export function isFileReference(raw: string): boolean {
  const whole = raw.trim().replace(/^["'`]+|["'`]+$/g, '');
  const ref = splitReference(raw);
  if (ref.path === '' || ref.path.includes('\n')) return false;
  if (startsWithScheme(ref.path) || startsWithScheme(whole)) return false;
  if (!ref.path.includes('/') && !ref.path.includes('\\')) {
    return ref.line !== undefined && EXTENSION_END.test(ref.path) && !/\s/.test(ref.path);
  }
  return isPathLike(ref.path);
}

const NAME = '[\\p{L}\\p{N}_.\\-]';
// A path never starts inside a word (so "https://…" cannot yield "s:/…" as a drive path).
const PATH_PATTERN = new RegExp(
  `(?<![\\p{L}\\p{N}])(?:(?:[A-Za-z]:[\\\\/]|\\.\\.?[\\\\/]|/|${NAME}+[\\\\/])[\\p{L}\\p{N}_./\\\\\\-]*\\.[\\p{L}\\p{N}]{1,8}(?::\\d+(?::\\d+)?)?` +
    `|${NAME}+\\.[\\p{L}\\p{N}]{1,8}:\\d+(?::\\d+)?)`,
  'gu',
);

export type PathPiece = { type: 'text'; text: string } | { type: 'file'; text: string };

/** Cuts a plain text into text and file-reference pieces. */
export function linkPaths(text: string): PathPiece[] {
  const out: PathPiece[] = [];
  let last = 0;
  PATH_PATTERN.lastIndex = 0;
  for (let m = PATH_PATTERN.exec(text); m; m = PATH_PATTERN.exec(text)) {
    const start = m.index;
    const wordStart = Math.max(text.lastIndexOf(' ', start - 1), text.lastIndexOf('\t', start - 1), text.lastIndexOf('\n', start - 1)) + 1;
    const before = text.slice(wordStart, start);
    const skip =
      startsWithScheme(before) ||
      before.endsWith('://') ||
      text.slice(Math.max(0, start - 3), start) === '://' ||
      !isFileReference(m[0]);
    if (skip) continue;
    if (start > last) out.push({ type: 'text', text: text.slice(last, start) });
    out.push({ type: 'file', text: m[0] });
    last = start + m[0].length;
  }
  if (last < text.length) out.push({ type: 'text', text: text.slice(last) });
  return out;
}

const SAFE_LINK = /^(?:https?:\/\/|mailto:|tel:)/i;

/** Only web, mail and telephone links are opened; any other scheme is shown as text. */
export function isSafeLink(target: string): boolean {
  return SAFE_LINK.test(target.trim());
}


export const lastSegment = lastPathSegment;

export { languageOf } from '../lib/language';

/** The path to read: absolute paths as they are, others joined to the workspace folder. */
export function resolveReferencePath(path: string, workspacePath: string | null | undefined): string {
  const absolute = DRIVE.test(path) || path.startsWith('/') || path.startsWith('\\\\');
  if (absolute || !workspacePath) return path;
  const base = workspacePath.replace(/[\\/]+$/, '');
  const rest = path.replace(/^[\\/]+/, '');
  return `${base}${workspacePath.includes('\\') ? '\\' : '/'}${rest}`;
}
