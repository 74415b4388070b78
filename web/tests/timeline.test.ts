import { beforeAll, describe, expect, it } from 'vitest';
import { setLanguage } from '../src/i18n';
import { argumentLabel } from '../src/i18n/toolNames';
import {
  argumentFields,
  meaningfulOutput,
  buildEntries,
  classifyTool,
  editCounts,
  editCreatedFile,
  errorBrief,
  errorSummary,
  mergePages,
  routedModelLabel,
  shownItems,
  stopReasonNote,
  storedToolRow,
  toolBrief,
  turnTails,
  userText,
  contentOf,
  type ItemRecord,
} from '../src/session/timeline';
import { sampleRecord } from './support/records';

beforeAll(() => setLanguage('en-US'));

let n = 0;
function item(kind: ItemRecord['kind'], extra: Partial<ItemRecord> = {}, content: unknown = {}): ItemRecord {
  n += 1;
  return sampleRecord('ItemRecord', { id: `i${n}`, ordinal: n, kind, role: null, status: 'completed', turn_id: 't1', content_json: JSON.stringify(content), ...extra });
}

describe('entries', () => {
  it('call, call, result: one group, the first call alone, the second paired', () => {
    const a = item('tool_call');
    const b = item('tool_call');
    const c = item('tool_result');
    const entries = buildEntries([a, b, c], 'normal');
    expect(entries).toEqual([{ type: 'toolGroup', key: `tools-${a.id}`, rows: [{ call: a, result: null }, { call: b, result: c }] }]);
  });

  it('a result right after a user message is a row without call, named from the result', () => {
    const u = item('message', { role: 'user' }, { text: 'hi' });
    const r = item('tool_result', {}, { name: 'file.read', success: true, output: 'x' });
    const entries = buildEntries([u, r], 'normal');
    expect(entries[1]).toEqual({ type: 'toolGroup', key: `tools-${r.id}`, rows: [{ call: null, result: r }] });
    expect(storedToolRow({ call: null, result: r }).name).toBe('file.read');
  });

  it('summary keeps only assistant messages and file changes', () => {
    const items = [
      item('message', { role: 'user' }),
      item('tool_call'),
      item('tool_result'),
      item('file_change', {}, { path: 'a.ts' }),
      item('message', { role: 'assistant' }, { text: 'done' }),
    ];
    expect(buildEntries(items, 'summary').map((e) => (e.type === 'item' ? e.item.kind : e.type))).toEqual(['file_change', 'message']);
  });

  it('summary keeps the edit tools\' calls with their results, and no other tool', () => {
    const write = item('tool_call', {}, { name: 'file.write', arguments: { path: 'a.md', content: 'x' } });
    const written = item('tool_result', {}, { success: true, output: { bytes_written: 1 } });
    const read = item('tool_call', {}, { name: 'file.read', arguments: { path: 'b.md' } });
    const readResult = item('tool_result', {}, { name: 'file.read', success: true, output: 'y' });
    const patch = item('tool_call', {}, { name: 'file.patch', arguments: { path: 'c.md' } });
    const answer = item('message', { role: 'assistant' }, { text: 'done' });
    const entries = buildEntries([item('message', { role: 'user' }), read, readResult, write, written, patch, answer], 'summary');
    expect(entries).toEqual([
      { type: 'toolGroup', key: `tools-${write.id}`, rows: [{ call: write, result: written }, { call: patch, result: null }] },
      { type: 'item', key: answer.id, item: answer },
    ]);
  });

  it('content that is not JSON counts as text', () => {
    expect(contentOf(sampleRecord('ItemRecord', { id: 'x', ordinal: 1, kind: 'message', content_json: 'plain words' }))).toEqual({ text: 'plain words' });
  });

  it('user text falls back to the text parts', () => {
    expect(userText({ parts: [{ type: 'text', text: 'a' }, { type: 'artifact_ref' }, { type: 'text', text: 'b' }] })).toBe('a\nb');
  });
});

describe('stored tool rows', () => {
  it.each([
    ['result with success', { success: true }, 'completed', 'ok'],
    ['result without success', { success: false, error: 'boom' }, 'completed', 'failed'],
    ['interrupted call without result', null, 'interrupted', 'failed'],
    ['plain call without result', null, 'completed', 'norecord'],
  ])('%s', (_name, result, callStatus, outcome) => {
    const call = item('tool_call', { status: callStatus as ItemRecord['status'] }, { name: 'shell.exec', arguments: { command: 'ls' } });
    const res = result ? item('tool_result', {}, result) : null;
    const row = storedToolRow({ call, result: res });
    expect(row.outcome).toBe(outcome);
    expect(row.args).toBe('{\n  "command": "ls"\n}');
  });
});

describe('classification', () => {
  it.each([
    ['file.read', '{"path":"src/a.ts"}', 'Read', 'src/a.ts', 'read'],
    ['apply_patch', '{"file_path":"b.rs"}', 'Edit', 'b.rs', 'edit'],
    ['shell.exec', '{"cwd":"/x","command":"ls -la"}', 'Run', 'ls -la', 'run'],
    ['grep', '{"pattern":"TODO"}', 'Search', 'TODO', 'search'],
    ['list_dir', '{"directory":"src"}', 'List', 'src', 'list'],
    ['git_status', '{}', 'Git', 'status', 'git'],
    ['git.status', '{}', 'Git status', '', 'git'],
    ['media.image_describe', '{"path":"a.png","prompt":"what"}', 'Describe image', 'a.png', 'other'],
    ['mcp__everything__get-sum', '{"a":1}', 'get-sum (MCP server everything)', '', 'other'],
    ['weather', '{"city":"Oslo"}', 'weather', 'Oslo', 'other'],
    ['weather', 'not json', 'weather', '', 'other'],
  ])('%s %s', (name, args, verb, target, kind) => {
    const c = classifyTool(name, args);
    expect([c.verb, c.target, c.kind]).toEqual([verb, target, kind]);
  });

  it('edit counts come from the output, else the arguments', () => {
    expect(editCounts('{"added":3}', '{}')).toEqual({ added: 3, removed: 0 });
    expect(editCounts(undefined, '{"removed":2}')).toEqual({ added: 0, removed: 2 });
    expect(editCounts('plain', '{"added":1,"removed":1}')).toEqual({ added: 1, removed: 1 });
  });
});

describe('briefs', () => {
  it.each([
    ['shell.exec', 'ok', undefined, '{"exit_code":0,"stdout":""}', 'Done', false],
    ['shell.exec', 'ok', undefined, '{"exit_code":2}', 'exit 2', false],
    ['shell.exec', 'ok', undefined, '{"exit_code":0,"stdout":"\\n{\\nhello\\n"}', 'hello', false],
    ['file.read', 'ok', undefined, '{"line_count":12}', '12 lines', false],
    ['file.read', 'ok', undefined, '{"content":"a\\nb\\nc\\n"}', '3 lines', false],
    ['file.read', 'ok', undefined, 'one\ntwo', '2 lines', false],
    ['file.search', 'ok', undefined, '[{"path":"a"},{"path":"b"},{"path":"c"}]', '3 matches', false],
    ['grep', 'ok', undefined, 'a.ts:1\nb.ts:2', '2 matches', false],
    ['list_dir', 'ok', undefined, '{"entries":[{"name":"src"},{"name":"README"}]}', '2 items · src', false],
    ['list_dir', 'ok', undefined, '[]', null, false],
    ['file.write', 'ok', undefined, '{"added":4,"removed":1}', '+4 -1', false],
    ['file.write', 'ok', undefined, '{"path":"/x/y/z.md"}', 'z.md', false],
    ['file.write', 'ok', undefined, 'ok', 'Updated', false],
    ['fetch', 'failed', '{"error":"not allowed"}', undefined, 'not allowed', true],
    // Without its failure the native words are the brief; they are never read for a meaning.
    ['file.write', 'failed', 'tool call rejected by user', undefined, 'tool call rejected by user', true],
    ['fetch', 'failed', undefined, '{"exit_code":3}', 'exit 3', true],
    ['fetch', 'running', undefined, 'x', null, false],
    ['fetch', 'norecord', undefined, undefined, null, false],
  ])('%s %s → %s', (name, outcome, error, output, text, failed) => {
    const brief = toolBrief(name, outcome as never, error, output);
    expect(brief ? [brief.text, brief.failed] : null).toEqual(text === null ? null : [text, failed]);
  });

  it.each([
    ['file.write', 'tool call rejected by user', { code: 'tool_rejected', values: {} }, 'You rejected this tool call.'],
    ['file.read', 'not a file: docs', { code: 'tool_not_a_file', values: { path: 'docs' } }, 'No file at docs: it is missing or not a file'],
    ['shell.exec', 'command timed out after 30000ms', { code: 'tool_timed_out', values: { seconds: 30 } }, 'The command did not finish within 30 s and was ended.'],
  ] as const)('a failed %s with its failure reads as its sentence', (name, error, failure, text) => {
    setLanguage('en-US');
    expect(toolBrief(name, 'failed', error, undefined, failure)).toEqual({ text, failed: true });
  });

  it('briefs are cut to 96 characters', () => {
    const brief = toolBrief('weather', 'ok', undefined, 'x'.repeat(150));
    expect(brief?.text).toBe(`${'x'.repeat(96)}…`);
  });

  it('error brief of a parsed list uses its first meaningful line', () => {
    expect(errorBrief('["", "  second  "]')).toBe('second');
    expect(errorBrief('')).toBeNull();
  });

  it('error summary joins white space and cuts at 200', () => {
    expect(errorSummary('  a \n\n b  ')).toBe('a b');
    expect(errorSummary('y'.repeat(250))).toHaveLength(201);
  });

  it('routed model label', () => {
    expect(routedModelLabel({ providerId: 'p', modelId: 'm' })).toBe('p/m');
    expect(routedModelLabel({ providerId: null, modelId: 'm' })).toBe('m');
    expect(routedModelLabel(null)).toBe('Auto');
    const names = {
      provider: (id: string) => (id === 'p-1' ? 'Acme' : undefined),
      model: (id: string) => (id === 'm-1' ? 'Fast One' : undefined),
    };
    expect(routedModelLabel({ providerId: 'p-1', modelId: 'm-1' }, names)).toBe('Acme/Fast One');
    expect(routedModelLabel({ providerId: 'p-2', modelId: 'm-1' }, names)).toBe('p-2/Fast One');
  });
});

describe('pages', () => {
  it('merge keeps the first copy by id and sorts by ordinal', () => {
    const a = sampleRecord('ItemRecord', { id: 'a', ordinal: 1, kind: 'message' });
    const b = sampleRecord('ItemRecord', { id: 'b', ordinal: 2, kind: 'message' });
    const b2 = { ...b, content_json: 'newer' };
    const c = sampleRecord('ItemRecord', { id: 'c', ordinal: 3, kind: 'message' });
    expect(mergePages([b, a], [b2, c])).toEqual([a, b, c]);
  });

  it('the tail of a turn is its last assistant message', () => {
    const m1 = item('message', { role: 'assistant', turn_id: 'T' });
    const tool = item('tool_call', { role: 'assistant', turn_id: 'T' });
    const m2 = item('message', { role: 'assistant', turn_id: 'T' });
    const other = item('message', { role: 'assistant', turn_id: 'U' });
    expect(turnTails([m1, tool, m2, other])).toEqual(new Set([m2.id, other.id]));
  });
});

describe('stored items shown', () => {
  const stored = (id: string, status: ItemRecord['status'], content: unknown): ItemRecord =>
    sampleRecord('ItemRecord', { id, ordinal: 1, kind: 'message', role: 'assistant', status, content_json: JSON.stringify(content) });
  it.each([
    ['a finished empty answer stays', stored('a', 'completed', { text: '' }), true],
    ['an answer being written with nothing yet is left out', stored('b', 'streaming', { text: '' }), false],
    ['an answer being written with text so far stays', stored('c', 'streaming', { text: 'Part of it' }), true],
    ['a reasoning item being written, blank so far, is left out', { ...stored('d', 'streaming', { text: '  ' }), kind: 'reasoning_summary' as const }, false],
  ])('%s', (_, record, shown) => {
    expect(shownItems([record]).length === 1).toBe(shown);
  });
});

describe('why an answer ended', () => {
  const cases: Array<[string, unknown, string | null, string | null]> = [
    ['a plain end says nothing', 'stop', null, null],
    ['a tool call says nothing', 'toolcalls', null, null],
    ['no stop reason says nothing', undefined, null, null],
    ['a refusal', 'refusal', 'The model declined this request.', '模型拒绝了这个请求。'],
    ['a paused turn', 'pause_turn', 'The model paused its turn. Send a message to let it continue.', '模型暂停了本轮回答。发送一条消息即可让它继续。'],
    ['a full context window', 'model_context_window_exceeded', "The answer stopped because the model's context window is full.", '模型的上下文窗口已满，回答就此停止。'],
    ['the output limit', 'length', 'The answer stopped at the output token limit.', '回答达到输出词元上限，就此停止。'],
    ['the content filter', 'contentfilter', "The provider's content filter stopped the answer.", '服务商的内容过滤器中止了这个回答。'],
    ['a reason Kestrune does not know is shown as given', 'token_budget_exhausted', 'The model stopped for a reason Kestrune does not know yet: token_budget_exhausted', '模型因 Kestrune 尚不认识的原因停止：token_budget_exhausted'],
  ];
  it.each(cases)('%s', (_, reason, en, zh) => {
    const content = reason === undefined ? { text: 'x' } : { text: 'x', stop_reason: reason };
    setLanguage('en-US');
    expect(stopReasonNote(content)).toBe(en);
    setLanguage('zh-CN');
    const chinese = stopReasonNote(content);
    expect(chinese).toBe(zh);
    // No English word in the Chinese sentence but the product's name and the provider's own word.
    if (chinese) expect(chinese.replace('Kestrune', '').replace(String(reason), '')).not.toMatch(/[A-Za-z]/);
    setLanguage('en-US');
  });
});

describe('a tool row unfolded', () => {
  it.each([
    ['{\n  "path": "notes.md"\n}', [['path', 'notes.md']]],
    ['{"command": "ls -la", "timeout_ms": 5000, "env": {"A": "1"}}', [['command', 'ls -la'], ['timeout_ms', '5000'], ['env', '{\n  "A": "1"\n}']]],
    ['{}', []],
    ['plain text', null],
    ['[1, 2]', null],
    ['{broken', null],
  ])('the arguments %s read as %j', (text, fields) => {
    expect(argumentFields(text)).toEqual(fields);
  });

  it.each([
    ['en-US', ['path', 'old_text', 'timeout_ms', 'artifact_id', 'query'], ['Path', 'Old text', 'Time limit (ms)', 'Artifact', 'query']],
    ['zh-CN', ['path', 'old_text', 'timeout_ms', 'artifact_id', 'query'], ['路径', '原文本', '时间限制（毫秒）', '产物', 'query']],
  ])('in %s the built-in tools\' argument names read in the language, another tool\'s as it gave them', (language, names, labels) => {
    setLanguage(language);
    expect(names.map(argumentLabel)).toEqual(labels);
    setLanguage('en-US');
  });

  it.each([
    ['{"path":"hello.txt","bytes_written":6,"action":"created"}', true],
    ['{"path":"hello.txt","bytes_written":6,"action":"overwritten"}', false],
    ['{"path":"a.md","replacements":1,"old_size":3,"new_size":4}', false],
    ['not json', false],
    [undefined, false],
  ])('the write output %j made a new file: %s', (output, created) => {
    expect(editCreatedFile(output)).toBe(created);
  });

  it.each([
    [undefined, undefined],
    ['', undefined],
    ['{}', undefined],
    [' [] ', undefined],
    ['null', undefined],
    ['{"a": 1}', '{"a": 1}'],
    ['0', '0'],
  ])('the output %j shows as %j', (output, shown) => {
    expect(meaningfulOutput(output)).toBe(shown);
  });
});
