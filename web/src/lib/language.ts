// The editor language a file's name stands for, by its extension.
import { lastPathSegment } from './path';

/** The languages the editor highlights, by extension in lower case. */
export const EDITOR_LANGUAGES: Readonly<Record<string, string>> = {
  rs: 'rust',
  ts: 'typescript',
  tsx: 'typescript',
  js: 'javascript',
  jsx: 'javascript',
  json: 'json',
  toml: 'toml',
  py: 'python',
  go: 'go',
  md: 'markdown',
  css: 'css',
  html: 'html',
  yaml: 'yaml',
  yml: 'yaml',
  sql: 'sql',
  sh: 'shell',
};

/** The language of a file by its extension (compared in lower case); "plaintext" for any other. */
export function languageOf(path: string, languages: Readonly<Record<string, string>> = EDITOR_LANGUAGES): string {
  const name = lastPathSegment(path);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'plaintext';
  return languages[name.slice(dot + 1).toLowerCase()] ?? 'plaintext';
}

/** How a language is named to a person; plain text has no name of its own (the caller words it). */
const LANGUAGE_NAMES: Readonly<Record<string, string>> = {
  rust: 'Rust',
  typescript: 'TypeScript',
  javascript: 'JavaScript',
  json: 'JSON',
  toml: 'TOML',
  python: 'Python',
  go: 'Go',
  markdown: 'Markdown',
  css: 'CSS',
  scss: 'SCSS',
  less: 'Less',
  html: 'HTML',
  yaml: 'YAML',
  sql: 'SQL',
  shell: 'Shell',
};

export function languageName(id: string): string | null {
  return LANGUAGE_NAMES[id] ?? null;
}
