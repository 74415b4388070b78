// The text a terminal view offers to the composer: the last lines of the most recently opened
// view that is still there.
import type { Terminal } from '@xterm/xterm';

export const EXCERPT_LINES = 200;
const live: Terminal[] = [];

export function rememberTerminal(term: Terminal): void {
  live.push(term);
}

export function forgetTerminal(term: Terminal): void {
  const i = live.indexOf(term);
  if (i >= 0) live.splice(i, 1);
}

/** The last `EXCERPT_LINES` lines of the newest view, trailing blank lines dropped; null without one. */
export function terminalExcerpt(): string | null {
  const term = live[live.length - 1];
  if (!term) return null;
  const buffer = term.buffer.active;
  const lines: string[] = [];
  for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? '');
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines.slice(-EXCERPT_LINES).join('\n');
}
