// Source control derivations: groups, letters, the shown part of a diff, pull-request records,
// the local search and relative times.
import { describe, expect, it } from 'vitest';
import type { GitFileStatus } from '../src/bridge/records';
import {
  cutHunks,
  fullPath,
  groupFiles,
  hunkHeader,
  letterClass,
  letterNameKey,
  lettersShown,
  limitGroups,
  lineClass,
  parsePrList,
  parsePrView,
  prMatches,
  relativeTime,
  sameDiffFile,
  statusLetter,
  type PullRequest,
} from '../src/scm/logic';

const file = (path: string, status_code: string, extra: Partial<GitFileStatus> = {}): GitFileStatus => ({
  path,
  status_code,
  staged: false,
  untracked: false,
  modified: false,
  added: false,
  deleted: false,
  renamed: false,
  orig_path: null,
  ...extra,
});

describe('file groups and letters', () => {
  it.each([
    // code, untracked flag, groups with the letter shown in each
    ['M ', false, { staged: 'M' }],
    [' M', false, { changes: 'M' }],
    ['MM', false, { staged: 'M', changes: 'M' }],
    ['RM', false, { staged: 'R', changes: 'M' }],
    ['A ', false, { staged: 'A' }],
    [' D', false, { changes: 'D' }],
    ['??', false, { untracked: '?' }],
    ['  ', true, { untracked: '?' }],
    ['UU', false, { staged: 'U', changes: 'U' }],
  ] as const)('%j (untracked %s)', (code, untracked, expected) => {
    const f = file('a.txt', code, { untracked });
    const groups = groupFiles([f]);
    const found = Object.fromEntries(
      (['staged', 'changes', 'untracked'] as const).filter((g) => groups[g].length).map((g) => [g, statusLetter(f, g)]),
    );
    expect(found).toEqual(expected);
  });

  it('falls back to the trimmed code, else M, for a blank letter', () => {
    expect(statusLetter(file('x', ' M'), 'staged')).toBe('M');
    expect(statusLetter(file('x', 'R '), 'changes')).toBe('R');
    expect(statusLetter(file('x', '  '), 'changes')).toBe('M');
  });

  it.each([
    ['A', 'added'],
    ['D', 'deleted'],
    ['R', 'renamed'],
    ['C', 'renamed'],
    ['M', 'modified'],
    ['?', 'untracked'],
    ['U', 'untracked'],
    ['T', 'modified'],
  ])('letter %s is %s', (letter, cls) => expect(letterClass(letter)).toBe(cls));

  it('shares the row limit across the groups in their order', () => {
    const groups = {
      staged: Array.from({ length: 150 }, (_, i) => file(`s${i}`, 'M ')),
      changes: Array.from({ length: 80 }, (_, i) => file(`c${i}`, ' M')),
      untracked: Array.from({ length: 20 }, (_, i) => file(`u${i}`, '??')),
    };
    const first = limitGroups(groups, 200);
    expect([first.shown.staged.length, first.shown.changes.length, first.shown.untracked.length, first.hidden]).toEqual([150, 50, 0, 50]);
    const more = limitGroups(groups, 400);
    expect([more.shown.changes.length, more.shown.untracked.length, more.hidden]).toEqual([80, 20, 0]);
  });
});

describe('diffs', () => {
  const hunk = (n: number, file = 'a.txt') => ({ file, old_start: 1, old_count: n, new_start: 1, new_count: n, lines: Array.from({ length: n }, (_, i) => `+${i}`) });

  it('writes the hunk header and classes lines by their first character', () => {
    expect(hunkHeader({ old_start: 3, old_count: 0, new_start: 4, new_count: 12 })).toBe('@@ -3,0 +4,12 @@');
    expect(['+a', '-b', '\\ No newline at end of file', ' c', ''].map(lineClass)).toEqual(['added', 'removed', 'note', 'context', 'context']);
  });

  it.each([
    // hunk sizes, shown sizes, cut
    [[2500], [2000], true],
    [[1500, 1000], [1500, 500], true],
    [[2000, 1], [2000], true],
    [[1000, 1000], [1000, 1000], false],
    [[], [], false],
  ])('hunks %j show %j', (sizes, shown, cut) => {
    const out = cutHunks(sizes.map((n) => hunk(n)));
    expect(out.hunks.map((h) => h.lines.length)).toEqual(shown);
    expect(out.cut).toBe(cut);
  });

  it.each([
    ['src/a.ts', 'src/a.ts', true],
    ['./src/a.ts', 'src\\a.ts', true],
    ['pkg/src/a.ts', 'src/a.ts', true],
    ['a.ts', 'src/a.ts', true],
    ['src/ba.ts', 'a.ts', false],
    ['src/a.ts', 'src/a.tsx', false],
  ])('hunk file %s matches %s: %s', (a, b, same) => expect(sameDiffFile(a, b)).toBe(same));

  it.each([
    ['/repo', 'src/a.ts', '/repo/src/a.ts'],
    ['/repo/', 'a.ts', '/repo/a.ts'],
    ['C:\\repo', 'src/a.ts', 'C:\\repo\\src/a.ts'],
    ['/repo', '/abs/a.ts', '/abs/a.ts'],
    ['/repo', 'C:\\x\\a.ts', 'C:\\x\\a.ts'],
    ['/repo', '\\\\share\\a.ts', '\\\\share\\a.ts'],
  ])('full path of %s + %s', (root, path, full) => expect(fullPath(root, path)).toBe(full));
});

describe('pull requests', () => {
  const pr = (number: number, title = 'Change', author = 'octo'): PullRequest => ({ number, title, author, state: 'open', headRefName: 'b', updatedAt: '' });

  it('reads the list, counting anything but a JSON list as empty', () => {
    for (const reply of ['not json', '{"number": 1}', 'null', '"x"', 7, null]) expect(parsePrList(reply)).toEqual([]);
    const list = parsePrList(
      JSON.stringify([
        { number: 12, title: 'Fix', author: { login: 'ann', name: 'Ann' }, state: 'OPEN', isDraft: true, headRefName: 'fix', updatedAt: '2026-01-01T00:00:00Z' },
        { number: 13, title: 'Merge', author: { name: 'Bob' }, state: 'merged' },
        { number: 14, author: { id: 'U_1' }, state: 'CLOSED' },
        { number: 15, author: 'carol' },
        'stray',
      ]),
    );
    expect(list.map((p) => [p.number, p.author, p.state])).toEqual([
      [12, 'ann', 'draft'],
      [13, 'Bob', 'merged'],
      [14, 'U_1', 'closed'],
      [15, 'carol', 'open'],
    ]);
  });

  it('reads the view and throws the parse error of text that is not JSON', () => {
    const view = parsePrView('{"number": 5, "title": "T", "body": "<b>x</b>", "url": "https://e.com/5", "additions": 3}');
    expect(view).toMatchObject({ number: 5, body: '<b>x</b>', additions: 3, deletions: 0, changedFiles: 0, url: 'https://e.com/5' });
    expect(() => parsePrView('<html>')).toThrow(SyntaxError);
  });

  it.each([
    ['12', [12, 120]],
    ['#12', [12, 120]],
    ['  FIX ', [7]],
    ['ann', [3]],
    ['#', [12, 120, 7, 3]],
    ['', [12, 120, 7, 3]],
    ['nothing', []],
  ])('search %j finds %j', (query, found) => {
    const list = [pr(12), pr(120), pr(7, 'Fix the build'), pr(3, 'Docs', 'Ann')];
    expect(list.filter((p) => prMatches(p, query)).map((p) => p.number)).toEqual(found);
  });
});

describe('relative times', () => {
  const now = 1_800_000_000_000;
  it.each([
    [0, 'scmJustNow', 0],
    [59, 'scmJustNow', 0],
    [-30, 'scmJustNow', 0],
    [60, 'scmMinutesAgo', 1],
    [3599, 'scmMinutesAgo', 59],
    [3600, 'scmHoursAgo', 1],
    [86399, 'scmHoursAgo', 23],
    [86400, 'scmDaysAgo', 1],
    [86400 * 40, 'scmDaysAgo', 40],
  ])('%i s ago', (seconds, key, count) => expect(relativeTime(now - seconds * 1000, now)).toEqual({ key, count }));

  it('reads an unknown time as just now', () => expect(relativeTime(Number.NaN, now).key).toBe('scmJustNow'));
});

describe('status letter legend', () => {
  it('names each kind of letter shown once, in the order they appear', () => {
    expect(lettersShown(['M', 'A', 'M', '?', 'C', 'R'])).toEqual([
      { letter: 'M', kind: 'modified' },
      { letter: 'A', kind: 'added' },
      { letter: '?', kind: 'untracked' },
      { letter: 'C', kind: 'renamed' },
    ]);
    expect(lettersShown([])).toEqual([]);
    expect(letterNameKey('untracked')).toBe('gitLetter_untracked');
  });
});
