// Reading pending approvals for their cards.
import { describe, expect, it } from 'vitest';
import { ageText, commandFolder, decisionArgs, firstLines, lineTotal, parseRequest, patchLines, proposedEdit, readApproval, riskText, withContext } from '../src/approvals/logic';
import { sizeText } from '../src/approvals/EffectViews';
import { toolLabel } from '../src/i18n/toolNames';
import { translate } from '../src/i18n';

const view = (request: unknown) =>
  readApproval({ request_json: typeof request === 'string' ? request : JSON.stringify(request) });

describe('approval request', () => {
  it('counts text that is not a JSON object as empty', () => {
    for (const text of ['not json', '[1,2]', '"x"', 'null', '']) expect(parseRequest(text)).toEqual({});
    expect(view('{oops')).toEqual({ toolName: null, summary: null, command: null, path: null, files: [], isMcp: false, effect: { kind: 'other', args: '' } });
  });

  it('prefers the request member and falls back to the arguments', () => {
    const v = view({ tool_name: '  ', summary: 'Write a file', arguments: { tool_name: 'file.write', command: 'ls -la' } });
    expect(v).toMatchObject({ toolName: 'file.write', summary: 'Write a file', command: 'ls -la', isMcp: false });
  });

  it('ignores arguments given as a list', () => {
    expect(view({ arguments: [{ tool_name: 'x' }] }).toolName).toBeNull();
  });

  it('lists distinct files, leaving out the path', () => {
    const v = view({
      path: 'src/a.c',
      files: ['src/a.c', ' src/b.c ', 'src/b.c', ''],
      arguments: { file_path: 'src/c.c', paths: ['src/d.c', 42] },
    });
    expect(v.path).toBe('src/a.c');
    expect(v.files).toEqual(['src/b.c', 'src/c.c', 'src/d.c']);
  });

  it('marks MCP tools by their name', () => {
    expect(view({ tool_name: 'mcp__github__create_issue' }).isMcp).toBe(true);
    expect(view({ tool_name: 'file.write' }).isMcp).toBe(false);
  });
});

describe('decision', () => {
  it.each([
    [false, 'turn', true, true, { approvalId: 'a', approved: false, scope: 'turn', serverWide: true }],
    [true, 'once', true, false, { approvalId: 'a', approved: true, scope: 'once' }],
    [true, 'workspace', false, true, { approvalId: 'a', approved: true, scope: 'workspace' }],
  ] as const)('approved %s scope %s mcp %s box %s', (approved, scope, isMcp, box, expected) => {
    expect(decisionArgs('a', approved, scope, isMcp, box)).toEqual(expected);
  });
});

describe('age', () => {
  const now = 10_000_000_000;
  it.each([
    [0, 'just now', '刚刚'],
    [59_000, 'just now', '刚刚'],
    [60_000, '1 minute ago', '1 分钟前'],
    [59 * 60_000, '59 minutes ago', '59 分钟前'],
    [61 * 60_000, '1 hour ago', '1 小时前'],
    [23 * 3_600_000 + 59 * 60_000, '23 hours ago', '23 小时前'],
    [49 * 3_600_000, '2 days ago', '2 天前'],
    [-5_000, 'just now', '刚刚'],
  ])('%d ms ago → %s / %s', (ago, en, zh) => {
    expect(ageText(now - ago, now, (k, v) => translate(k, v, 'en-US'))).toBe(en);
    expect(ageText(now - ago, now, (k, v) => translate(k, v, 'zh-CN'))).toBe(zh);
  });
});

describe('risk', () => {
  it.each([
    ['read_only', 'Read only', '只读'],
    ['high', 'High risk', '高风险'],
    ['critical', 'Critical risk', '严重风险'],
    ['HIGH', 'Unknown risk', '未知风险'],
  ])('%s reads %s / %s', (level, en, zh) => {
    expect(riskText(level, (k) => translate(k, undefined, 'en-US'))).toBe(en);
    expect(riskText(level, (k) => translate(k, undefined, 'zh-CN'))).toBe(zh);
  });
});

describe('what a call will do', () => {
  it.each([
    ['file.write', { path: 'a.txt', content: 'x\ny\n' }, { kind: 'write', content: 'x\ny\n' }],
    ['file.patch', { path: 'a.txt', old_text: 'a', new_text: 'b', replace_all: true }, { kind: 'patch', oldText: 'a', newText: 'b', all: true }],
    ['shell.exec', { command: 'ls' }, { kind: 'shell', command: 'ls', cwd: '.' }],
    ['shell.exec', { command: 'ls', cwd: 'src' }, { kind: 'shell', command: 'ls', cwd: 'src' }],
    ['mcp__everything__get-sum', { a: 1, b: 2 }, { kind: 'mcp', server: 'everything', tool: 'get-sum', args: '{\n  "a": 1,\n  "b": 2\n}' }],
    ['mcp__my__srv__tool', {}, { kind: 'mcp', server: 'my', tool: 'srv__tool', args: '' }],
    ['web.fetch', { url: 'https://x' }, { kind: 'other', args: '{\n  "url": "https://x"\n}' }],
  ])('%s', (tool, args, effect) => {
    expect(view({ tool_name: tool, arguments: args }).effect).toEqual(effect);
  });

  it('a command runs in its folder within the workspace', () => {
    expect(commandFolder('/w/proj', '.')).toBe('/w/proj');
    expect(commandFolder('/w/proj/', './src/')).toBe('/w/proj/src');
    expect(commandFolder('/w/proj', '/tmp')).toBe('/tmp');
    expect(commandFolder(null, 'src')).toBe('src');
  });

  it('content shows its first lines, its line count and size', () => {
    expect(firstLines('a\nb\nc\n', 2)).toEqual({ lines: ['a', 'b'], more: 1 });
    expect(firstLines('', 2)).toEqual({ lines: [], more: 0 });
    expect([lineTotal(''), lineTotal('a'), lineTotal('a\n'), lineTotal('a\n\nb')]).toEqual([0, 1, 1, 3]);
    const en = (k: string, v?: Record<string, string | number>) => translate(k, v, 'en-US');
    const zh = (k: string, v?: Record<string, string | number>) => translate(k, v, 'zh-CN');
    expect([sizeText(1, en), sizeText(279, en), sizeText(4300, en), sizeText(279, zh)]).toEqual(['1 byte', '279 bytes', '4.2 KB', '279 字节']);
  });

  it('a patch reads as a diff, old lines first', () => {
    expect(patchLines('a\nb\n', 'c')).toEqual([
      { sign: '-', text: 'a' },
      { sign: '-', text: 'b' },
      { sign: '+', text: 'c' },
    ]);
    expect(patchLines('', 'new')).toEqual([{ sign: '+', text: 'new' }]);
  });

  // "=x" a kept line, "-x" removed, "+x" added.
  const d = (...lines: string[]) => lines.map((l) => ({ sign: l[0] === '=' ? ' ' : l[0], text: l.slice(1) }));
  it.each([
    ['one line changed among kept ones', 'a\nb\nc\nd', 'a\nB\nc\nd', d('=a', '-b', '+B', '=c', '=d')],
    ['a line inserted', 'a\nc', 'a\nb\nc', d('=a', '+b', '=c')],
    ['a line deleted', 'a\nb\nc', 'a\nc', d('=a', '-b', '=c')],
    ['kept lines between changes', 'x\ny', 'x\nnew\ny\nend', d('=x', '+new', '=y', '+end')],
    ['a change in the middle of an unchanged middle', 'p\nk1\nold\nk2\nq', 'P\nk1\nnew\nk2\nQ', d('-p', '+P', '=k1', '-old', '+new', '=k2', '-q', '+Q')],
    ['nothing in common', 'a\nb', 'c', d('-a', '-b', '+c')],
    ['the same text', 'same\n', 'same', d('=same')],
  ])('%s', (_name, oldText, newText, expected) => {
    expect(patchLines(oldText, newText)).toEqual(expected);
  });

  it('a huge replacement still answers, as removed then added', () => {
    const many = (p: string) => Array.from({ length: 3000 }, (_, i) => `${p}${i}`).join('\n');
    const lines = patchLines(many('a'), many('b'));
    expect(lines.length).toBe(6000);
    expect(lines[0].sign).toBe('-');
    expect(lines[5999].sign).toBe('+');
  });

  it('a pending edit proposes what its arguments say; other calls and broken arguments none', () => {
    expect(proposedEdit('file.write', '{"path":"a","content":"hi"}')).toEqual({ kind: 'write', content: 'hi' });
    expect(proposedEdit('file.patch', '{"old_text":"a","new_text":"b"}')).toEqual({ kind: 'patch', oldText: 'a', newText: 'b', all: false });
    expect(proposedEdit('shell.exec', '{"command":"ls"}')).toBeNull();
    expect(proposedEdit('file.write', '{broken')).toBeNull();
  });
});

describe('tool names', () => {
  it.each([
    ['file.write', 'Write file', '写入文件'],
    ['shell.exec', 'Run command', '运行命令'],
    ['mcp__everything__get-sum', 'get-sum (MCP server everything)', 'get-sum（MCP 服务器 everything）'],
    ['weather', 'weather', 'weather'],
  ])('%s reads %s / %s', async (name, en, zh) => {
    const { setLanguage } = await import('../src/i18n');
    setLanguage('en-US');
    expect(toolLabel(name)).toBe(en);
    setLanguage('zh-CN');
    expect(toolLabel(name)).toBe(zh);
  });
});

describe('a diff shown with its context', () => {
  const lines = (n: number, changedAt: number[]) =>
    patchLines(
      Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n'),
      Array.from({ length: n }, (_, i) => (changedAt.includes(i + 1) ? `new ${i + 1}` : `line ${i + 1}`)).join('\n'),
    );
  const shape = (shown: ReturnType<typeof withContext>) => shown.map((l) => (l.sign === 'gap' ? `…${l.count}` : `${l.sign}${l.text}`));

  it('keeps three unchanged lines on each side of a change and counts the rest', () => {
    expect(shape(withContext(lines(20, [10])))).toEqual(['…6', ' line 7', ' line 8', ' line 9', '-line 10', '+new 10', ' line 11', ' line 12', ' line 13', '…7']);
  });

  it.each([
    // changed lines → shown shape
    [[1], ['-line 1', '+new 1', ' line 2', ' line 3', ' line 4', '…16']],
    [[20], ['…16', ' line 17', ' line 18', ' line 19', '-line 20', '+new 20']],
    // two changes whose neighbourhoods meet share them; one line between neighbourhoods stays a line
    [[5, 11], [' line 1', ' line 2', ' line 3', ' line 4', '-line 5', '+new 5', ' line 6', ' line 7', ' line 8', ' line 9', ' line 10', '-line 11', '+new 11', ' line 12', ' line 13', ' line 14', '…6']],
    [[5, 13], [' line 1', ' line 2', ' line 3', ' line 4', '-line 5', '+new 5', ' line 6', ' line 7', ' line 8', ' line 9', ' line 10', ' line 11', ' line 12', '-line 13', '+new 13', ' line 14', ' line 15', ' line 16', '…4']],
  ])('changes at %j', (changed, expected) => {
    expect(shape(withContext(lines(20, changed)))).toEqual(expected);
  });

  it('a gap of one line shows the line; a diff without changes is shown whole', () => {
    expect(shape(withContext(lines(5, [5])))).toEqual([' line 1', ' line 2', ' line 3', ' line 4', '-line 5', '+new 5']);
    expect(shape(withContext(lines(8, [])))).toHaveLength(8);
  });
});
