// Turning stored items into timeline entries, and the one-line briefs of tool results. Pure
// functions; the rows in TimelineRows.tsx draw what these return.
import type { ItemRecord } from '../bridge/records';
import { translate } from '../i18n';
import { readFailure, type Failure } from '../bridge';
import { failureSentence } from '../i18n/errors';
import { isBuiltInTool, toolLabel } from '../i18n/toolNames';
import { isPathLike } from '../message/markdown';
import type { TranscriptView } from '../state/notices';

export type { ItemRecord } from '../bridge/records';
export type { TranscriptView } from '../state/notices';

export interface ToolRow {
  call: ItemRecord | null;
  result: ItemRecord | null;
}

export type TimelineEntry =
  | { type: 'item'; key: string; item: ItemRecord }
  | { type: 'toolGroup'; key: string; rows: ToolRow[] };

type Json = unknown;
type JsonObject = Record<string, Json>;

const contentCache = new WeakMap<ItemRecord, JsonObject>();

/** An item's content: its JSON object, or {text: raw} when it is not valid JSON. */
export function contentOf(item: ItemRecord): JsonObject {
  const cached = contentCache.get(item);
  if (cached) return cached;
  let value: JsonObject;
  const raw = item.content_json ?? '';
  try {
    const parsed = JSON.parse(raw) as Json;
    value = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as JsonObject) : { text: raw };
  } catch {
    value = { text: raw };
  }
  contentCache.set(item, value);
  return value;
}

/** The provider's words for why an answer ended, and the sentence each reads as. */
const STOP_REASONS: Record<string, string> = {
  refusal: 'stopReasonRefusal',
  pause_turn: 'stopReasonPauseTurn',
  model_context_window_exceeded: 'stopReasonContextWindow',
  length: 'stopReasonLength',
  contentfilter: 'stopReasonContentFilter',
};

/**
 * What an assistant answer's stored stop reason means, as a sentence; null for an answer that
 * simply ended. A reason Kestrune does not know is shown as the provider gave it.
 */
export function stopReasonNote(content: JsonObject): string | null {
  const reason = content.stop_reason;
  if (typeof reason !== 'string' || reason === '' || reason === 'stop' || reason === 'toolcalls') return null;
  const key = STOP_REASONS[reason];
  return key ? translate(key) : translate('stopReasonOther', { reason });
}

export function isObject(v: Json): v is JsonObject {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

/** JSON that becomes text: strings unchanged, anything else indented by two spaces. */
export function jsonText(v: Json): string {
  if (typeof v === 'string') return v;
  if (v === undefined) return '';
  return JSON.stringify(v, null, 2) ?? '';
}

const EDIT_WORDS = /write|patch|edit/i;

/** An edit tool's call or result, by the tool's name (the words `classifyTool` reads as an edit). */
function isEditTool(item: ItemRecord): boolean {
  const name = contentOf(item).name;
  return typeof name === 'string' && EDIT_WORDS.test(name);
}

/**
 * What the summary keeps: the assistant's messages and the changes made to files, stored file
 * changes and the calls of edit tools (with the result that follows each).
 */
function summaryItems(items: ItemRecord[]): ItemRecord[] {
  return items.filter((item, i) => {
    if (item.role === 'assistant' && item.kind === 'message') return true;
    if (item.kind === 'file_change') return true;
    if (item.kind === 'tool_call') return isEditTool(item);
    if (item.kind === 'tool_result') return isEditTool(item) || (i > 0 && items[i - 1].kind === 'tool_call' && isEditTool(items[i - 1]));
    return false;
  });
}

export function buildEntries(items: ItemRecord[], view: TranscriptView): TimelineEntry[] {
  const kept = view === 'summary' ? summaryItems(items) : items;
  const out: TimelineEntry[] = [];
  let i = 0;
  while (i < kept.length) {
    const item = kept[i];
    if (item.kind !== 'tool_call' && item.kind !== 'tool_result') {
      out.push({ type: 'item', key: item.id, item });
      i += 1;
      continue;
    }
    const rows: ToolRow[] = [];
    const start = i;
    while (i < kept.length && (kept[i].kind === 'tool_call' || kept[i].kind === 'tool_result')) {
      const cur = kept[i];
      if (cur.kind === 'tool_call') {
        const next = kept[i + 1];
        if (next && next.kind === 'tool_result') {
          rows.push({ call: cur, result: next });
          i += 2;
        } else {
          rows.push({ call: cur, result: null });
          i += 1;
        }
      } else {
        rows.push({ call: null, result: cur });
        i += 1;
      }
    }
    const first = rows[0];
    const key = `tools-${first.call?.id ?? first.result?.id ?? start}`;
    out.push({ type: 'toolGroup', key, rows });
  }
  return out;
}

export type Outcome = 'running' | 'ok' | 'failed' | 'norecord';

export interface ToolRowData {
  name: string;
  args: string;
  outcome: Outcome;
  error?: string;
  output?: string;
  /** What failed, as the native side said it beside the error. */
  failure?: Failure | null;
}

export function storedToolRow(row: ToolRow): ToolRowData {
  const call = row.call ? contentOf(row.call) : {};
  const result = row.result ? contentOf(row.result) : {};
  const name =
    (typeof call.name === 'string' && call.name) || (typeof result.name === 'string' && result.name) || 'tool';
  const args = call.arguments === undefined || call.arguments === null ? '' : jsonText(call.arguments);
  let outcome: Outcome;
  if (row.result) outcome = result.success === true ? 'ok' : 'failed';
  else outcome = row.call?.status === 'interrupted' || row.call?.status === 'failed' ? 'failed' : 'norecord';
  return {
    name,
    args,
    outcome,
    error: typeof result.error === 'string' ? result.error : undefined,
    output: result.output === undefined || result.output === null ? undefined : jsonText(result.output),
    failure: readFailure(result.failure),
  };
}

// ---- classification ----

export type ToolKind = 'read' | 'edit' | 'run' | 'search' | 'list' | 'git' | 'other';

export interface ToolClass {
  verb: string;
  target: string;
  kind: ToolKind;
  isEdit: boolean;
}

function parseObject(text: string): JsonObject | null {
  try {
    const v = JSON.parse(text) as Json;
    return isObject(v) ? v : null;
  } catch {
    return null;
  }
}

function pickTarget(obj: JsonObject | null, members: string[]): string {
  if (!obj) return '';
  for (const m of members) {
    const v = obj[m];
    if (typeof v === 'string' && v !== '') return v;
  }
  for (const v of Object.values(obj)) if (typeof v === 'string' && v !== '') return v;
  return '';
}

export function classifyTool(name: string, argsText: string): ToolClass {
  const lower = name.toLowerCase();
  const obj = parseObject(argsText);
  const has = (...words: string[]) => words.some((w) => lower.includes(w));
  const isEdit = has('write', 'patch', 'edit');
  if (has('read')) return { verb: translate('toolVerbRead'), target: pickTarget(obj, ['path', 'file', 'file_path']), kind: 'read', isEdit };
  if (isEdit) return { verb: translate('toolVerbEdit'), target: pickTarget(obj, ['path', 'file', 'file_path']), kind: 'edit', isEdit };
  if (has('shell', 'exec', 'run', 'command')) return { verb: translate('toolVerbRun'), target: pickTarget(obj, ['command', 'cmd']), kind: 'run', isEdit };
  if (has('search', 'grep')) return { verb: translate('toolVerbSearch'), target: pickTarget(obj, ['query', 'pattern']), kind: 'search', isEdit };
  if (has('list', 'dir')) return { verb: translate('toolVerbList'), target: pickTarget(obj, ['path', 'directory']), kind: 'list', isEdit };
  if (isBuiltInTool(name)) return { verb: toolLabel(name), target: pickTarget(obj, ['path']), kind: lower.startsWith('git') ? 'git' : 'other', isEdit };
  if (lower.startsWith('git')) return { verb: 'Git', target: name.slice(3).replace(/^[_-]/, ''), kind: 'git', isEdit };
  return { verb: toolLabel(name), target: pickTarget(obj, ['path', 'query', 'command']), kind: 'other', isEdit };
}

/** The +added/-removed of an edit: from the output, else the arguments, when a JSON object has them. */
export function editCounts(output: string | undefined, args: string): { added: number; removed: number } | null {
  for (const text of [output, args]) {
    if (text === undefined) continue;
    const obj = parseObject(text);
    if (!obj) continue;
    if (typeof obj.added === 'number' || typeof obj.removed === 'number') {
      return { added: typeof obj.added === 'number' ? obj.added : 0, removed: typeof obj.removed === 'number' ? obj.removed : 0 };
    }
    // The first text that is an object decides.
    return null;
  }
  return null;
}

/** Whether a made edit wrote a file that was not there before (the write tool says so in its output). */
export function editCreatedFile(output: string | undefined): boolean {
  return output !== undefined && parseObject(output)?.action === 'created';
}

// ---- briefs ----

const PUNCT_ONLY = /^[{}[\]()"'`,:;\s]*$/;
const CANDIDATE_MEMBERS = ['text', 'content', 'output', 'stdout', 'message', 'summary', 'result', 'data', 'value', 'body'];
const LIST_MEMBERS = ['entries', 'files', 'items', 'paths', 'results', 'matches'];

export function meaningfulLine(text: string): string | null {
  for (const line of text.split('\n')) {
    const trimmed = line.trim();
    if (trimmed !== '' && !PUNCT_ONLY.test(trimmed)) return trimmed;
  }
  return null;
}

function meaningfulLines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !PUNCT_ONLY.test(l));
}

export function lineCount(text: string): number {
  const t = text.replace(/\s+$/, '');
  return t === '' ? 0 : t.split('\n').length;
}

function candidates(v: Json, depth = 0, out: string[] = []): string[] {
  if (out.length >= 6 || depth > 3) return out;
  if (typeof v === 'string') {
    if (v.trim() !== '') out.push(v);
  } else if (Array.isArray(v)) {
    for (const e of v) {
      if (out.length >= 6) break;
      candidates(e, depth + 1, out);
    }
  } else if (isObject(v)) {
    for (const m of CANDIDATE_MEMBERS) {
      if (out.length >= 6) break;
      if (m in v) candidates(v[m], depth + 1, out);
    }
    for (const [k, val] of Object.entries(v)) {
      if (out.length >= 6) break;
      if (!CANDIDATE_MEMBERS.includes(k) && typeof val === 'string' && val.trim() !== '') out.push(val);
    }
  }
  return out.slice(0, 6);
}

function firstMeaningful(v: Json): string | null {
  for (const c of candidates(v)) {
    const line = meaningfulLine(c);
    if (line !== null) return line;
  }
  return null;
}

const lines = (n: number) => translate('toolBriefLines', { count: n });
const matches = (n: number) => translate('toolBriefMatches', { count: n });
const changeBrief = (o: JsonObject) =>
  `+${typeof o.added === 'number' ? o.added : 0} -${typeof o.removed === 'number' ? o.removed : 0}`;

function lastPathSegment(p: string): string {
  const parts = p.split(/[\\/]/).filter((x) => x !== '');
  return parts.length ? parts[parts.length - 1] : p;
}

function elementLabel(e: Json): string | null {
  if (typeof e === 'string') return meaningfulLine(e);
  if (isObject(e)) {
    for (const m of ['name', 'path', 'file', 'title']) {
      const v = e[m];
      if (typeof v === 'string' && v.trim() !== '') return v.trim();
    }
    return firstMeaningful(e);
  }
  return null;
}

function listBrief(list: Json[]): string | null {
  if (list.length === 0) return null;
  const label = elementLabel(list[0]);
  const head = translate('toolBriefItems', { count: list.length });
  return label ? `${head} · ${label}` : head;
}

function firstList(o: JsonObject): Json[] | null {
  for (const m of LIST_MEMBERS) if (Array.isArray(o[m])) return o[m] as Json[];
  return null;
}

export function valueBrief(v: Json): string | null {
  if (Array.isArray(v)) return listBrief(v);
  if (!isObject(v)) return null;
  if ('stdout' in v || 'exit_code' in v || 'stderr' in v) {
    const out = typeof v.stdout === 'string' ? meaningfulLine(v.stdout) : null;
    if (out) return out;
    if (v.exit_code === 0) return translate('eventDone');
    if (typeof v.exit_code === 'number') return translate('toolBriefExit', { code: v.exit_code });
    const err = typeof v.stderr === 'string' ? meaningfulLine(v.stderr) : null;
    if (err) return err;
  }
  if (typeof v.added === 'number' || typeof v.removed === 'number') return changeBrief(v);
  if (Array.isArray(v.lines)) return lines(v.lines.length);
  if (typeof v.line_count === 'number') return lines(v.line_count);
  const list = firstList(v);
  if (list) return listBrief(list);
  if (typeof v.path === 'string' && v.path.trim() !== '') return lastPathSegment(v.path);
  return firstMeaningful(v);
}

function parseOutput(text: string): { ok: true; value: Json } | { ok: false } {
  const t = text.trim();
  if (!t.startsWith('{') && !t.startsWith('[')) return { ok: false };
  try {
    return { ok: true, value: JSON.parse(t) as Json };
  } catch {
    return { ok: false };
  }
}

export function errorBrief(text: string | undefined): string | null {
  if (!text) return null;
  const parsed = parseOutput(text);
  if (!parsed.ok) return meaningfulLine(text);
  const v = parsed.value;
  if (isObject(v)) {
    for (const m of ['error', 'stderr', 'message', 'detail', 'reason']) {
      if (m in v) {
        const line = firstMeaningful(v[m]);
        if (line) return line;
      }
    }
    if (typeof v.exit_code === 'number' && v.exit_code !== 0) return translate('toolBriefExit', { code: v.exit_code });
    return firstMeaningful(v);
  }
  return firstMeaningful(v);
}

function cut(text: string | null, max: number): string | null {
  if (text === null) return null;
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

export interface Brief {
  text: string;
  failed: boolean;
}

export function toolBrief(name: string, outcome: Outcome, error?: string, output?: string, failure?: Failure | null): Brief | null {
  if (outcome === 'running') return null;
  if (outcome === 'failed') {
    // What failed reads as a sentence of the interface's language; otherwise the native words.
    const told = failure ? failureSentence(failure) : null;
    const text = cut(told ?? errorBrief(error) ?? errorBrief(output), 96);
    return text ? { text, failed: true } : null;
  }
  if (output === undefined) return null;
  const lower = name.toLowerCase();
  const parsed = parseOutput(output);
  const has = (...w: string[]) => w.some((x) => lower.includes(x));
  let text: string | null;
  if (has('read')) {
    text = readBrief(parsed, output);
  } else if (has('write', 'patch', 'edit')) {
    const o = parsed.ok && isObject(parsed.value) ? parsed.value : null;
    if (o && (typeof o.added === 'number' || typeof o.removed === 'number')) text = changeBrief(o);
    else if (o && typeof o.path === 'string' && o.path.trim() !== '') text = lastPathSegment(o.path);
    else text = translate('toolBriefUpdated');
  } else if (has('search', 'grep')) {
    if (parsed.ok && Array.isArray(parsed.value)) text = matches(parsed.value.length);
    else if (parsed.ok && isObject(parsed.value)) {
      const list = firstList(parsed.value);
      if (list) text = matches(list.length);
      else if (typeof parsed.value.count === 'number') text = matches(parsed.value.count);
      else text = firstMeaningful(parsed.value);
    } else if (parsed.ok) text = firstMeaningful(parsed.value);
    else {
      const found = meaningfulLines(output);
      text = found.length > 1 ? matches(found.length) : (found[0] ?? null);
    }
  } else if (has('list', 'dir')) {
    if (parsed.ok && Array.isArray(parsed.value)) text = listBrief(parsed.value);
    else if (parsed.ok && isObject(parsed.value)) {
      const list = firstList(parsed.value);
      text = list ? listBrief(list) : valueBrief(parsed.value);
    } else if (parsed.ok) text = valueBrief(parsed.value);
    else text = listBrief(meaningfulLines(output));
  } else {
    text = parsed.ok ? valueBrief(parsed.value) : meaningfulLine(output);
  }
  const brief = cut(text, 96);
  return brief ? { text: brief, failed: false } : null;
}

function readBrief(parsed: { ok: true; value: Json } | { ok: false }, output: string): string | null {
  if (parsed.ok && isObject(parsed.value)) {
    const o = parsed.value;
    if (typeof o.line_count === 'number') return lines(o.line_count);
    if (Array.isArray(o.lines)) return lines(o.lines.length);
    for (const m of CANDIDATE_MEMBERS) {
      if (!(m in o)) continue;
      const c = candidates(o[m]);
      if (c.length) return lines(lineCount(c[0]));
    }
    if ('success' in o || 'ok' in o || 'path' in o || 'exit_code' in o) return valueBrief(o);
  }
  return lines(lineCount(output));
}

/** Whether a tool target should be a button that opens the file. */
export function targetIsPath(target: string): boolean {
  return target !== '' && isPathLike(target);
}

/**
 * The arguments text of a call as named values for reading: each member of a JSON object with its
 * value (a text as it is, anything else as JSON). Null when the text is not an object.
 */
export function argumentFields(text: string): Array<[string, string]> | null {
  const obj = text.trim().startsWith('{') ? parseObject(text) : null;
  if (!obj) return null;
  return Object.entries(obj).map(([name, value]) => [name, typeof value === 'string' ? value : JSON.stringify(value, null, 2) ?? '']);
}

/** A result's output text, or nothing when it holds nothing to read (blank, {}, [] or null). */
export function meaningfulOutput(output: string | undefined): string | undefined {
  if (output === undefined) return undefined;
  const trimmed = output.trim();
  return trimmed === '' || trimmed === '{}' || trimmed === '[]' || trimmed === 'null' ? undefined : output;
}

export function cutLong(text: string, max = 4000): string {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

/** Error summary: runs of white space as one blank, trimmed, 200 characters at most. */
export function errorSummary(message: string): string {
  const s = message.replace(/\s+/g, ' ').trim();
  return s.length > 200 ? `${s.slice(0, 200)}…` : s;
}

/** Names of the catalogue's records by id; ids the catalogue does not know stay as they are. */
export interface CatalogueNames {
  provider(id: string): string | undefined;
  model(id: string): string | undefined;
}

/** A routed model by its ids, with the names stored beside them when a stored turn brings them. */
export interface RoutedModelLabelInput {
  providerId?: string | null;
  modelId?: string | null;
  providerName?: string | null;
  modelKey?: string | null;
}

export function routedModelLabel(model: RoutedModelLabelInput | null | undefined, names?: CatalogueNames): string {
  // Store ids are UUIDs: show the provider's and the model's names when the catalogue has them,
  // else the names stored with the turn's call (the model may have been removed since).
  const p = (model?.providerId && (names?.provider(model.providerId) ?? model.providerName ?? model.providerId)) || '';
  const m = (model?.modelId && (names?.model(model.modelId) ?? model.modelKey ?? model.modelId)) || '';
  // A provider named like its model (a local model server, say) is named once.
  if (p && m) return p === m ? m : `${p}/${m}`;
  return p || m || translate('permissionAuto');
}

/** The user bubble's text: the content's text, else its text parts joined by line breaks. */
export function userText(content: JsonObject): string {
  if (typeof content.text === 'string') return content.text;
  if (Array.isArray(content.parts)) {
    return content.parts
      .filter((p): p is JsonObject => isObject(p) && p.type === 'text' && typeof p.text === 'string')
      .map((p) => p.text as string)
      .join('\n');
  }
  return '';
}

/** A long message is shown by its first lines until the user asks for all of it. */
export const FOLD_LINES = 12;
const FOLD_CHARS = 1600;

/**
 * The part of `text` shown folded and the number of lines it has, or null when it is short enough to
 * show whole. The cut falls at a line's end; a single huge line is cut at `FOLD_CHARS`.
 */
export function foldedText(text: string, maxLines = FOLD_LINES, maxChars = FOLD_CHARS): { head: string; lines: number } | null {
  const lines = text.split('\n');
  if (lines.length <= maxLines && text.length <= maxChars) return null;
  let head = lines.slice(0, maxLines).join('\n');
  if (head.length > maxChars) head = head.slice(0, maxChars);
  return { head: head.trimEnd(), lines: lines.length };
}

/** Merges the older pages and the latest page: unique by id (older first), sorted by ordinal. */
export function mergePages(older: ItemRecord[], latest: ItemRecord[]): ItemRecord[] {
  const seen = new Set<string>();
  const out: ItemRecord[] = [];
  for (const item of [...older, ...latest]) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item);
  }
  out.sort((a, b) => a.ordinal - b.ordinal);
  return out;
}

/** The ids of the last assistant message of each turn. */
/**
 * The stored items to draw: an item still being written that holds nothing yet is left out (the
 * live block shows its turn; drawn, it would be an empty answer with the turn's figures), and so
 * is every item of `liveTurn` but the user's message: the live entries show that turn whole.
 */
export function shownItems(items: ItemRecord[], liveTurn: string | null = null): ItemRecord[] {
  return items.filter(
    (i) =>
      (i.status !== 'streaming' || userText(contentOf(i)).trim() !== '') &&
      (liveTurn === null || i.turn_id !== liveTurn || i.role === 'user'),
  );
}

export function turnTails(items: ItemRecord[]): Set<string> {
  const last = new Map<string, string>();
  for (const item of items) {
    if (item.role === 'assistant' && item.kind === 'message' && item.turn_id) last.set(item.turn_id, item.id);
  }
  return new Set(last.values());
}
