// Reading pending approvals for their cards.
import { describe, expect, it } from 'vitest';
import { ageText, decisionArgs, parseRequest, readApproval, riskText } from '../src/approvals/logic';
import { translate } from '../src/i18n';

const view = (request: unknown) =>
  readApproval({ request_json: typeof request === 'string' ? request : JSON.stringify(request) });

describe('approval request', () => {
  it('counts text that is not a JSON object as empty', () => {
    for (const text of ['not json', '[1,2]', '"x"', 'null', '']) expect(parseRequest(text)).toEqual({});
    expect(view('{oops')).toEqual({ toolName: null, summary: null, command: null, path: null, files: [], isMcp: false });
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
