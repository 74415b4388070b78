// The editor's and the workspace search's rules that need no view: which tabs preview as images,
// the editor themes' colours, the search call's arguments and how hits are shown.
import { EDITOR_LANGUAGES, languageOf } from '../lib/language';

const IMAGE = /\.(png|jpe?g|gif|webp|svg|bmp|ico|avif)$/i;
const RASTER = /\.(png|jpe?g|gif|webp|bmp|ico|avif)$/i;

/** A tab of this path shows the image preview instead of the code editor. */
export function isImagePath(path: string): boolean {
  return IMAGE.test(path);
}

/** Pictures whose bytes are never read as text: the bridge serves them (SVG is text, and is not served). */
export function isRasterImagePath(path: string): boolean {
  return RASTER.test(path);
}

/**
 * Where the preview takes its picture from: the tab's own picture address; for an SVG its own
 * text (a document at the app's origin could run script, so it is never loaded from there); else
 * the file address of the path.
 */
export function imageSource(path: string, content: string, fileUrl: (path: string) => string): string {
  if (content.startsWith('data:image/') || content.startsWith('blob:')) return content;
  if (/\.svg$/i.test(path)) return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(content)}`;
  try {
    return fileUrl(path);
  } catch {
    return path;
  }
}

export function untitledName(nowMs: number): string {
  return `Untitled-${nowMs}.txt`;
}

/** A tab that was never saved: its path is only the name it was given. */
export function isUntitled(path: string): boolean {
  return !/[/\\]/.test(path);
}

export function breadcrumbSegments(path: string): string[] {
  return path.split(/[/\\]/).filter((p) => p !== '');
}

/**
 * The breadcrumb of a file: inside the workspace folder, that folder's name and the path below it;
 * elsewhere, the whole path. `hidden` leading parts give way to one "…" (the first part, the
 * project, stays while more than the file's name is left).
 */
export function breadcrumbTrail(path: string, workspace: string | null): string[] {
  const parts = breadcrumbSegments(path);
  if (!workspace) return parts;
  const root = breadcrumbSegments(workspace);
  const inside = root.length > 0 && root.length < parts.length && root.every((p, i) => p === parts[i]);
  return inside ? [root[root.length - 1], ...parts.slice(root.length)] : parts;
}

export const CRUMB_GAP = '…';

export function collapsedTrail(trail: readonly string[], hidden: number): string[] {
  if (hidden <= 0 || trail.length < 2) return [...trail];
  if (hidden <= trail.length - 2) return [trail[0], CRUMB_GAP, ...trail.slice(hidden + 1)];
  return [CRUMB_GAP, trail[trail.length - 1]];
}

const HEX_COLOUR = /^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

/** The editor theme's background and foreground: the page's colours when they are hex colours. */
export function editorThemeColours(dark: boolean, surface: string, foreground: string): { background: string; foreground: string } {
  const pick = (value: string, fallback: string) => (HEX_COLOUR.test(value.trim()) ? value.trim() : fallback);
  return dark
    ? { background: pick(surface, '#121215'), foreground: pick(foreground, '#ededee') }
    : { background: pick(surface, '#ffffff'), foreground: pick(foreground, '#111113') };
}

export type SearchMode = 'files' | 'content';

export interface SearchOptionsInput {
  glob: string;
  exclude: string;
  regex: boolean;
  caseSensitive: boolean;
}

export const SEARCH_MAX_RESULTS = 200;
export const SEARCH_PAGE = 50;
export const SEARCH_DELAY_MS = 250;
export const DEFAULT_EXCLUDE = 'node_modules,dist,target,.git';

export interface SearchArgs {
  rootPath: string;
  query: string;
  maxResults: number;
  options: { glob?: string; exclude: string[]; regex: boolean; caseSensitive: boolean };
}

/** The search call's arguments; null when the trimmed query is empty (nothing is sent). */
export function searchArgs(rootPath: string, query: string, input: SearchOptionsInput): SearchArgs | null {
  const trimmed = query.trim();
  if (!trimmed) return null;
  const glob = input.glob.trim();
  const options: SearchArgs['options'] = {
    ...(glob ? { glob } : {}),
    exclude: input.exclude
      .split(',')
      .map((e) => e.trim())
      .filter((e) => e !== ''),
    regex: input.regex,
    caseSensitive: input.caseSensitive,
  };
  return { rootPath, query: trimmed, maxResults: SEARCH_MAX_RESULTS, options };
}

export interface SearchHit {
  path: string;
  line: number;
  isDir: boolean;
  /** The matched line's text (content matches only). */
  text?: string;
}

/** A reply entry as a hit: one with `file` is a content match, else a name hit on line 1. */
export function hitOf(entry: unknown): SearchHit | null {
  if (!entry || typeof entry !== 'object') return null;
  const e = entry as Record<string, unknown>;
  if (typeof e.file === 'string') {
    return { path: e.file, line: typeof e.line === 'number' && e.line > 0 ? e.line : 1, isDir: false, text: typeof e.text === 'string' ? e.text : '' };
  }
  if (typeof e.path === 'string') return { path: e.path, line: 1, isDir: e.is_dir === true };
  return null;
}

/** The hit's path under the root ("a/b.ts"), or the whole path when it is not under it. */
export function hitRelativePath(path: string, root: string): string {
  const p = path.replace(/\\/g, '/');
  const r = root.replace(/\\/g, '/').replace(/\/+$/, '');
  return r && p.startsWith(`${r}/`) ? p.slice(r.length + 1) : p;
}

/** Up to nine lines from three before the hit's line, numbered from 1. */
export function previewLines(text: string, line: number): Array<{ number: number; text: string; hit: boolean }> {
  const lines = text.split(/\r?\n/);
  // A final line break ends the last line; it does not start another.
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  const start = Math.max(1, line - 3);
  return lines.slice(start - 1, start - 1 + 9).map((t, i) => ({ number: start + i, text: t, hit: start + i === line }));
}

// A search hit names fewer languages than the editor highlights.
const SEARCH_LANGUAGES = Object.fromEntries(
  ['rs', 'ts', 'tsx', 'js', 'jsx', 'json', 'py', 'go', 'md', 'css', 'html'].map((ext) => [ext, EDITOR_LANGUAGES[ext]]),
);

/** The editor language of a search hit, by its extension. */
export function searchLanguageOf(path: string): string {
  return languageOf(path, SEARCH_LANGUAGES);
}
