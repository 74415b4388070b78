// Pure rules of the composer: tokens under the caret, the slash commands, attachments, the model
// chip's choice and the argument object of a session message. Kept free of React so they can be
// tested on their own.
import type { Provider } from '../bridge/records';
import type { ContextAttachment } from '../state/store';
import { lastPathSegment } from '../lib/path';
import { errorSentence } from '../i18n/errors';

export type { ContextAttachment };

import { AUTO_MODEL, type ModelInfo } from '../models/logic';

export { AUTO_MODEL, effectiveModel, type ModelInfo } from '../models/logic';

/** What the composer reads of a provider record. */
export type ProviderInfo = Pick<Provider, 'id' | 'name'> & Partial<Pick<Provider, 'brand_id'>>;


// ---- slash commands -------------------------------------------------------------------------

export type SlashCommandId = 'plan' | 'skill' | 'mcp' | 'fork' | 'compact';

export interface SlashCommand {
  id: SlashCommandId;
  insert: string;
  labelKey: string;
  /** The page the command opens instead of inserting text. */
  page?: 'skills' | 'integrations';
}

export const SLASH_COMMANDS: readonly SlashCommand[] = [
  { id: 'plan', insert: '/plan', labelKey: 'permissionPlan' },
  { id: 'skill', insert: '/skill', labelKey: 'skills', page: 'skills' },
  { id: 'mcp', insert: '/mcp', labelKey: 'mcpServers', page: 'integrations' },
  { id: 'fork', insert: '/fork', labelKey: 'forkChat' },
  { id: 'compact', insert: '/compact', labelKey: 'compacted' },
];

export interface SlashToken {
  /** Index of the "/" in the text. */
  start: number;
  /** The caret position (the token's end). */
  end: number;
  query: string;
}

/** "/" plus non-space characters at the start of the text or of a line, ending at the caret. */
export function findSlashToken(text: string, caret: number): SlashToken | null {
  const before = text.slice(0, caret);
  const lineStart = before.lastIndexOf('\n') + 1;
  const line = before.slice(lineStart);
  const m = /^\/(\S*)$/.exec(line);
  if (!m) return null;
  return { start: lineStart, end: caret, query: m[1] };
}

export function filterSlashCommands(query: string): SlashCommand[] {
  const q = query.toLowerCase();
  return SLASH_COMMANDS.filter((c) => c.id.startsWith(q));
}

// ---- mentions -------------------------------------------------------------------------------

export type MentionKind = 'file' | 'folder' | 'symbol';

export interface MentionToken {
  start: number;
  end: number;
  kind: MentionKind | null;
  query: string;
}

/**
 * An at sign at the text start or after white space, ending at the caret: "@file", "@folder" or
 * "@symbol" (any case) optionally followed by ":" or a blank and a query running to the line's
 * end; or "@" with other non-space characters (the query, no kind).
 */
export function findMentionToken(text: string, caret: number): MentionToken | null {
  const before = text.slice(0, caret);
  const lineStart = before.lastIndexOf('\n') + 1;
  const line = before.slice(lineStart);
  // Kind form first: its query may hold blanks, so the at sign can sit anywhere on the line.
  const kinded = /(?:^|\s)@(file|folder|symbol)(?:[: ](.*))?$/i.exec(line);
  if (kinded) {
    const at = lineStart + kinded.index + kinded[0].indexOf('@');
    return { start: at, end: caret, kind: kinded[1].toLowerCase() as MentionKind, query: kinded[2] ?? '' };
  }
  const plain = /(?:^|\s)@(\S*)$/.exec(line);
  if (plain) {
    const at = lineStart + plain.index + plain[0].indexOf('@');
    return { start: at, end: caret, kind: null, query: plain[1] };
  }
  return null;
}

export interface FileEntry {
  name: string;
  path: string;
  is_dir?: boolean;
  isDir?: boolean;
}

export interface SymbolEntry {
  name: string;
  kind?: string;
  line: number;
  path: string;
}

export function isDirectory(entry: FileEntry): boolean {
  return Boolean(entry.is_dir ?? entry.isDir);
}

/** Candidates of the file and folder kinds from a search result. */
export function fileCandidates(entries: readonly FileEntry[], kind: 'file' | 'folder'): FileEntry[] {
  return entries.filter((e) => (kind === 'folder' ? isDirectory(e) : !isDirectory(e)));
}

/** Symbols whose name contains the query (case-insensitive; all for an empty one), at most 20. */
export function filterSymbols(symbols: readonly SymbolEntry[], query: string): SymbolEntry[] {
  const q = query.toLowerCase();
  return symbols.filter((s) => q === '' || s.name.toLowerCase().includes(q)).slice(0, 20);
}

export { lastPathSegment };

export { fileAttachment, folderAttachment } from '../state/composer';

export function symbolAttachment(symbol: SymbolEntry): ContextAttachment {
  return {
    id: `symbol:${symbol.path}:${symbol.line}:${symbol.name}`,
    type: 'symbol',
    label: symbol.kind ? `${symbol.name} (${symbol.kind})` : symbol.name,
    path: symbol.path,
    lineRange: [symbol.line, symbol.line],
  };
}

/** Adding an id already present replaces that entry and moves it to the end. */
export function addAttachment(list: readonly ContextAttachment[], item: ContextAttachment): ContextAttachment[] {
  return [...list.filter((a) => a.id !== item.id), item];
}

/** Removes a token's text and answers the new text and where the caret goes. */
export function removeRange(text: string, start: number, end: number): { text: string; caret: number } {
  return { text: text.slice(0, start) + text.slice(end), caret: start };
}

export function replaceRange(text: string, start: number, end: number, insert: string): { text: string; caret: number } {
  return { text: text.slice(0, start) + insert + text.slice(end), caret: start + insert.length };
}

// ---- models ---------------------------------------------------------------------------------

/** The entry the model menu marks. */
export function markedModelId(models: readonly ModelInfo[], selectedId: string | null | undefined): string | null {
  if (selectedId === AUTO_MODEL) return AUTO_MODEL;
  return selectedId ?? models[0]?.id ?? null;
}

export interface ModelGroup {
  providerId: string | null;
  models: ModelInfo[];
}

/** Models grouped by provider in the order the groups first occur; no provider → null group. */
export function groupModels(models: readonly ModelInfo[]): ModelGroup[] {
  const groups: ModelGroup[] = [];
  for (const m of models) {
    const pid = m.provider_id || null;
    let g = groups.find((x) => x.providerId === pid);
    if (!g) {
      g = { providerId: pid, models: [] };
      groups.push(g);
    }
    g.models.push(m);
  }
  return groups;
}

export function modelLabel(m: ModelInfo): string {
  return m.display_name || m.model_key || m.id;
}

// ---- the session's send ---------------------------------------------------------------------

export type LocalCommand = { name: 'compact' | 'fork' | 'plan'; arg: string };

/** "/compact", "/fork" and "/plan" (any case, with an optional argument) run locally. */
export function parseLocalCommand(text: string): LocalCommand | null {
  const m = /^\/(\w+)(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (!m) return null;
  const name = m[1].toLowerCase();
  if (name !== 'compact' && name !== 'fork' && name !== 'plan') return null;
  return { name, arg: (m[2] ?? '').trim() };
}

import type { ArtifactRefPart, SendMessageInput } from '../bridge/records';

export type { ArtifactRefPart, SendMessageInput };

export interface SendFields {
  sessionId: string;
  threadId: string;
  content: string;
  workspacePath: string | null | undefined;
  selectedModelId: string | null | undefined;
  collaborationPoolId: string | null | undefined;
  /** Absent for follow-ups, which carry no parts at all. */
  parts?: ArtifactRefPart[];
}

/** The exact argument object of `send_message`: optional fields are left out, never null. */
export function buildSendInput(f: SendFields): SendMessageInput {
  const input: SendMessageInput = { session_id: f.sessionId, thread_id: f.threadId, content: f.content };
  if (f.workspacePath) input.workspace_path = f.workspacePath;
  if (f.parts) input.parts = f.parts;
  if (typeof f.collaborationPoolId === 'string' && f.collaborationPoolId !== '') {
    input.collaboration_pool_id = f.collaborationPoolId;
  }
  if (f.selectedModelId && f.selectedModelId !== AUTO_MODEL) input.model_id = f.selectedModelId;
  return input;
}

/** The text of a failure as a sentence: see `errorSentence`. */
export function failureText(error: unknown): string {
  return errorSentence(error) || String(error);
}
