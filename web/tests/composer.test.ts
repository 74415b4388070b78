// The composer's pure rules: tokens under the caret, the slash menu, attachments, the model
import { CommandFailure } from '../src/bridge/failure';
import { BRIDGE_UNREACHABLE } from '../src/bridge/client';
import { setLanguage } from '../src/i18n';
// chip's choice, local commands and the exact `send_message` argument object.
import { describe, expect, it } from 'vitest';
import {
  AUTO_MODEL,
  addAttachment,
  buildSendInput,
  effectiveModel,
  failureText,
  fileAttachment,
  filterSlashCommands,
  filterSymbols,
  findMentionToken,
  findSlashToken,
  folderAttachment,
  groupModels,
  markedModelId,
  parseLocalCommand,
  symbolAttachment,
  type ModelInfo,
} from '../src/composer/logic';
import { computeCanSend } from '../src/composer/sendMessage';
import { createUiStore, loadLayout, sessionModelOf } from '../src/state/store';
import { readSessionModels } from '../src/state/composer';
import { memoryStore } from './support/memoryStore';

const at = (text: string) => [text, text.length] as const;

describe('slash token', () => {
  it.each([
    ['/', { start: 0, query: '' }],
    ['/pl', { start: 0, query: 'pl' }],
    ['first line\n/comp', { start: 11, query: 'comp' }],
    ['text /plan', null],
    ['/plan now', null],
    ['hello', null],
  ])('%j', (text, expected) => {
    const token = findSlashToken(...at(text));
    if (expected === null) expect(token).toBeNull();
    else expect(token).toMatchObject({ ...expected, end: text.length });
  });

  it('only looks before the caret', () => {
    expect(findSlashToken('/skill more', 3)).toEqual({ start: 0, end: 3, query: 'sk' });
  });

  it('filters commands by id prefix, in order, lower-casing the query', () => {
    expect(filterSlashCommands('').map((c) => c.id)).toEqual(['plan', 'skill', 'mcp', 'fork', 'compact']);
    expect(filterSlashCommands('s').map((c) => c.id)).toEqual(['skill']);
    expect(filterSlashCommands('C').map((c) => c.id)).toEqual(['compact']);
    expect(filterSlashCommands('skills')).toEqual([]);
    expect(filterSlashCommands('mcp')[0]).toMatchObject({ insert: '/mcp', page: 'integrations' });
  });
});

describe('mention token', () => {
  it.each([
    ['@file ', { kind: 'file', query: '', start: 0 }],
    ['look at @Folder:src', { kind: 'folder', query: 'src', start: 8 }],
    ['@SYMBOL parse args', { kind: 'symbol', query: 'parse args', start: 0 }],
    ['@symbol', { kind: 'symbol', query: '', start: 0 }],
    ['see @main.c', { kind: null, query: 'main.c', start: 4 }],
    ['@files', { kind: null, query: 'files', start: 0 }],
    ['@', { kind: null, query: '', start: 0 }],
    ['mail@host', null],
    ['@a b', null],
  ])('%j', (text, expected) => {
    const token = findMentionToken(...at(text));
    if (expected === null) expect(token).toBeNull();
    else expect(token).toEqual({ ...expected, end: text.length });
  });

  it('starts on the caret line only', () => {
    expect(findMentionToken('@file x\nplain', 13)).toBeNull();
  });
});

/** An interface store over a key-value store kept in memory. */
function memoryUiStore() {
  const kv = memoryStore();
  return { memory: kv.data, kv, store: createUiStore(loadLayout(800, kv), kv) };
}

describe('attachments', () => {
  it('replaces an entry with the same id and moves it to the end', () => {
    const a = fileAttachment('/w/a.txt');
    const b = folderAttachment('/w/src');
    const a2 = { ...fileAttachment('/w/a.txt'), label: 'renamed' };
    const list = addAttachment(addAttachment(addAttachment([], a), b), a2);
    expect(list.map((x) => x.id)).toEqual(['folder:/w/src', 'file:/w/a.txt']);
    expect(list[1].label).toBe('renamed');
  });

  it('makes the composer ids and labels', () => {
    expect(fileAttachment('C:\\w\\notes.md')).toEqual({ id: 'file:C:\\w\\notes.md', type: 'file', label: 'notes.md', path: 'C:\\w\\notes.md' });
    expect(symbolAttachment({ name: 'main', kind: 'function', line: 12, path: '/w/m.c' })).toEqual({
      id: 'symbol:/w/m.c:12:main',
      type: 'symbol',
      label: 'main (function)',
      path: '/w/m.c',
      lineRange: [12, 12],
    });
  });

  it('keeps the replace-and-move rule in the interface store', () => {
    const { memory, kv, store } = memoryUiStore();
    const s = () => store.getState();
    s().addContextAttachment(fileAttachment('/a'));
    s().addContextAttachment(fileAttachment('/b'));
    s().addContextAttachment(fileAttachment('/a'));
    expect(s().contextAttachments.map((x) => x.path)).toEqual(['/b', '/a']);
    s().removeContextAttachment('file:/b');
    expect(s().contextAttachments.map((x) => x.path)).toEqual(['/a']);
    s().setSelectedModelId(AUTO_MODEL);
    expect(memory.get('kestrune.selectedModelId')).toBe('__auto__');
    s().setSelectedModelId(null);
    expect(memory.has('kestrune.selectedModelId')).toBe(false);
    s().setThinkingEnabled(true);
    s().setThinkingEffort('high');
    const again = createUiStore(loadLayout(800, kv), kv).getState();
    expect([again.thinkingEnabled, again.thinkingEffort]).toEqual([true, 'high']);
  });

  it('each session keeps its own model; the last choice is the one for new chats', () => {
    const { memory, kv, store } = memoryUiStore();
    const s = () => store.getState();
    s().setSelectedModelId('m1');
    expect(sessionModelOf(s(), 'a')).toBe('m1');
    s().setSessionModel('a', 'm2');
    s().setSessionModel('b', AUTO_MODEL);
    expect([sessionModelOf(s(), 'a'), sessionModelOf(s(), 'b'), sessionModelOf(s(), 'c')]).toEqual(['m2', AUTO_MODEL, AUTO_MODEL]);
    expect(s().selectedModelId).toBe(AUTO_MODEL);
    // Read back after a restart.
    const again = createUiStore(loadLayout(800, kv), kv).getState();
    expect([sessionModelOf(again, 'a'), sessionModelOf(again, 'b')]).toEqual(['m2', AUTO_MODEL]);
    // Only the most recent 200 sessions are remembered.
    for (let i = 0; i < 205; i++) s().setSessionModel(`s${i}`, 'm3');
    expect(Object.keys(readSessionModels(memory.get('kestrune.sessionModels') ?? null))).toHaveLength(200);
    expect(s().sessionModels.a).toBeUndefined();
  });

  it.each([
    [null, {}],
    ['not json', {}],
    ['[1,2]', {}],
    ['{"a":"m1","b":5,"c":""}', { a: 'm1' }],
  ])('stored session models %j read as %j', (raw, expected) => {
    expect(readSessionModels(raw)).toEqual(expected);
  });

  it('keeps at most 20 symbols containing the query', () => {
    const symbols = Array.from({ length: 30 }, (_, i) => ({ name: i % 2 ? `Parse${i}` : `emit${i}`, line: i, path: '/x' }));
    expect(filterSymbols(symbols, 'parse')).toHaveLength(15);
    expect(filterSymbols(symbols, '')).toHaveLength(20);
  });
});

describe('model choice', () => {
  const models: ModelInfo[] = [
    { id: 'm1', provider_id: 'p1', display_name: 'One' },
    { id: 'm2', provider_id: null, display_name: 'Two' },
    { id: 'm3', provider_id: 'p2', display_name: 'Three' },
    { id: 'm4', provider_id: 'p1', display_name: 'Four' },
  ];
  it.each([
    [AUTO_MODEL, null, AUTO_MODEL],
    ['m3', 'm3', 'm3'],
    [null, 'm1', 'm1'],
    ['gone', 'm1', 'gone'],
  ])('selected %j → chip %j, marked %j', (selected, chip, marked) => {
    expect(effectiveModel(models, selected)?.id ?? null).toBe(chip);
    expect(markedModelId(models, selected)).toBe(marked);
  });

  it('groups by provider in order of first appearance', () => {
    expect(groupModels(models).map((g) => [g.providerId, g.models.map((m) => m.id)])).toEqual([
      ['p1', ['m1', 'm4']],
      [null, ['m2']],
      ['p2', ['m3']],
    ]);
  });
});

describe('local commands', () => {
  it.each([
    ['/compact', { name: 'compact', arg: '' }],
    ['  /FORK  ', { name: 'fork', arg: '' }],
    ['/PLAN write the tests\nthen run', { name: 'plan', arg: 'write the tests\nthen run' }],
    ['/plan', { name: 'plan', arg: '' }],
    ['/skills list', null],
    ['/planning', null],
    ['ask about /plan', null],
  ])('%j', (text, expected) => {
    expect(parseLocalCommand(text)).toEqual(expected);
  });
});

describe('send_message argument object', () => {
  const base = { sessionId: 's', threadId: 't', content: '  hi  ', workspacePath: null, collaborationPoolId: null };
  it('leaves optional fields out and keeps the text as typed', () => {
    const input = buildSendInput({ ...base, selectedModelId: AUTO_MODEL, parts: [] });
    expect(input).toEqual({ session_id: 's', thread_id: 't', content: '  hi  ', parts: [] });
    expect(JSON.stringify(input)).not.toContain('null');
  });

  it('carries workspace, pool, model and parts', () => {
    const parts = [{ type: 'artifact_ref' as const, artifact_id: 'a1', mime_type: 'text/plain', filename: 'a.txt' }];
    expect(
      buildSendInput({ ...base, workspacePath: '/w', collaborationPoolId: 'pool', selectedModelId: 'gone', parts }),
    ).toEqual({ session_id: 's', thread_id: 't', content: '  hi  ', workspace_path: '/w', parts, collaboration_pool_id: 'pool', model_id: 'gone' });
  });

  it('sends no parts member for follow-ups and drops an empty pool', () => {
    const input = buildSendInput({ ...base, collaborationPoolId: '', selectedModelId: null });
    expect(Object.keys(input).sort()).toEqual(['content', 'session_id', 'thread_id']);
  });

  it.each([
    [{ offline: false, recordLoaded: true, threadId: 't', busy: false, text: ' ', attachmentCount: 1 }, true],
    [{ offline: false, recordLoaded: true, threadId: 't', busy: true, text: ' ', attachmentCount: 1 }, false],
    [{ offline: false, recordLoaded: true, threadId: 't', busy: true, text: 'x', attachmentCount: 0 }, true],
    [{ offline: true, recordLoaded: true, threadId: 't', busy: false, text: 'x', attachmentCount: 0 }, false],
    [{ offline: false, recordLoaded: false, threadId: 't', busy: false, text: 'x', attachmentCount: 0 }, false],
    [{ offline: false, recordLoaded: true, threadId: null, busy: false, text: 'x', attachmentCount: 0 }, false],
    [{ offline: false, recordLoaded: true, threadId: 't', busy: false, text: '  ', attachmentCount: 0 }, false],
  ])('can send %j → %s', (input, expected) => {
    expect(computeCanSend(input)).toBe(expected);
  });

  it('reads failure texts from errors and rejection values; refusals the native side names read as sentences of the page', () => {
    expect(failureText(new Error('boom'))).toBe('boom');
    expect(failureText('thread not found')).toBe('thread not found');
    const gone = new CommandFailure('selected model not found', { code: 'selected_model_gone', values: {} });
    const busy = new CommandFailure('session is busy: a turn is already running', { code: 'session_busy', values: {} });
    setLanguage('en-US');
    expect(failureText(gone)).toBe('The model chosen for this chat no longer exists. Choose another model in the message box, then send again.');
    expect(failureText(busy)).toBe('This session is still answering. Wait for it to finish or stop it, then send again.');
    expect(failureText(BRIDGE_UNREACHABLE)).toBe('Kestrune could not be reached. Check that it is still running, then try again.');
    setLanguage('zh-CN');
    expect(failureText(busy)).toBe('此会话仍在回答中。请等待它完成或先停止，然后再发送。');
    expect(failureText(BRIDGE_UNREACHABLE)).toBe('无法连接到 Kestrune。请确认它仍在运行，然后重试。');
  });

  it.each([
    ['attachment_empty', 'artifact is empty', 'An attached file is empty.', '附件是空文件。'],
    ['attachment_not_file', 'artifact path is not a regular file', 'An attachment is not a file', '附件不是文件'],
    ['attachment_too_large', 'artifact exceeds the 25 MiB limit', 'larger than 25 MiB', '附件超过 25 兆字节'],
    ['attachment_archive', 'compressed archives are not accepted as media artifacts', 'Compressed archives cannot be attached.', '压缩包不能作为附件'],
  ] as const)('the refused attachment %s reads as a sentence in both languages', (code, native, en, zh) => {
    const refused = new CommandFailure(native, { code, values: {} });
    setLanguage('en-US');
    expect(failureText(refused)).toContain(en);
    setLanguage('zh-CN');
    expect(failureText(refused)).toContain(zh);
  });
});
