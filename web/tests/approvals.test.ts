// Reading pending approvals for their cards.
import { describe, expect, it } from 'vitest';
import { ageText, decisionArgs, parseRequest, readApproval } from '../src/approvals/logic';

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
    [0, 'just now'],
    [59_000, 'just now'],
    [60_000, '1m ago'],
    [59 * 60_000, '59m ago'],
    [61 * 60_000, '1h ago'],
    [23 * 3_600_000 + 59 * 60_000, '23h ago'],
    [49 * 3_600_000, '2d ago'],
    [-5_000, 'just now'],
  ])('%d ms ago → %s', (ago, text) => {
    expect(ageText(now - ago, now)).toBe(text);
  });
});
