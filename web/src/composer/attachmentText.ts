// What the attachments of a message that are not files carry: a folder or symbol goes as a
// reference line (the agent reads it with its own tools; the artifact store takes only files),
// the git diff (cut where the diff pane stops drawing) and the terminal output as fenced blocks
// appended to the text.
import { translate } from '../i18n';
import { recentTerminalLines } from '../lib/terminalViews';
import { scmApi } from '../scm/api';
import { DIFF_LINE_LIMIT } from '../scm/logic';
import type { ContextAttachment } from './logic';

export const TERMINAL_LINES = 200;

/** The reference line of a folder, symbol or selection attachment; null for the other types. */
export function referenceLine(a: ContextAttachment): string | null {
  if (!a.path) return null;
  if (a.type === 'folder') return translate('attachedFolderLine', { path: a.path });
  if (a.type === 'symbol' || a.type === 'selection') {
    const line = a.lineRange?.[0];
    return translate('attachedSymbolLine', { symbol: a.label, path: line ? `${a.path}:${line}` : a.path });
  }
  return null;
}

/** A fenced block whose fence is longer than any backtick run inside the text. */
export function fenced(text: string, language = ''): string {
  const longest = Math.max(2, ...Array.from(text.matchAll(/`+/g), (m) => m[0].length));
  const fence = '`'.repeat(longest + 1);
  return `${fence}${language}\n${text}\n${fence}`;
}

/** The first `max` lines of a text, with a note of how many were left out. */
export function firstLines(text: string, max: number): string {
  const lines = text.replace(/\n$/, '').split('\n');
  if (lines.length <= max) return lines.join('\n');
  return `${lines.slice(0, max).join('\n')}\n${translate('linesLeftOut', { count: lines.length - max })}`;
}

export interface AttachmentSources {
  workspacePath: string | null;
  /** The workspace's current diff text (`git_diff`). */
  gitDiff(path: string): Promise<string>;
  /** The last lines of the most recently used terminal view, or null without one. */
  terminalLines(count: number): string[] | null;
}

export const liveSources: AttachmentSources = {
  workspacePath: null,
  gitDiff: async (path) => (await scmApi.diff(path)).raw ?? '',
  terminalLines: recentTerminalLines,
};

/**
 * The text sent for a message: the typed text, then one block per attachment that is not a
 * file, in order. A git diff without a workspace or with no changes, and terminal output without
 * an open terminal, add nothing; a failing diff is the send's failure.
 */
export async function messageWithAttachments(content: string, attachments: readonly ContextAttachment[], sources: AttachmentSources): Promise<string> {
  const blocks: string[] = [];
  for (const a of attachments) {
    const line = referenceLine(a);
    if (line) {
      blocks.push(line);
    } else if (a.type === 'gitdiff' && sources.workspacePath) {
      const diff = await sources.gitDiff(sources.workspacePath);
      if (diff.trim() !== '') blocks.push(fenced(firstLines(diff, DIFF_LINE_LIMIT), 'diff'));
    } else if (a.type === 'terminal') {
      const lines = sources.terminalLines(TERMINAL_LINES);
      if (lines && lines.length > 0) blocks.push(fenced(lines.join('\n')));
    }
  }
  if (blocks.length === 0) return content;
  return content.trim() === '' ? blocks.join('\n\n') : `${content}\n\n${blocks.join('\n\n')}`;
}
