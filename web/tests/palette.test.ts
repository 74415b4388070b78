import { describe, expect, it } from 'vitest';
import { FIXED_COMMANDS, filterEntries, moveSelection } from '../src/palette/logic';
import { shortcutAction } from '../src/frame/shortcuts';
import { matchesShortcut } from '../src/frame/TitleBar';
import { nextFocus } from '../src/lib/modalFocus';

const press = (key: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = { ctrl: true }) => ({
  key,
  ctrlKey: mods.ctrl ?? false,
  metaKey: mods.meta ?? false,
  shiftKey: mods.shift ?? false,
  altKey: mods.alt ?? false,
});

describe('window-wide keys', () => {
  it.each([
    ['Ctrl+N', press('n'), 'newChat'],
    ['Ctrl+Shift+N is the File menu’s, not a new chat', press('N', { ctrl: true, shift: true }), null],
    ['Cmd+N', press('n', { meta: true }), 'newChat'],
    ['Ctrl+B', press('b'), 'toggleSidebar'],
    ['Ctrl+\\', press('\\'), 'toggleInspector'],
    ['Ctrl+P', press('p'), 'commandPalette'],
    ['Ctrl+P with Caps Lock', press('P'), 'commandPalette'],
    ['Ctrl+Shift+P', press('P', { ctrl: true, shift: true }), 'commandPalette'],
    ['Ctrl+O', press('o'), 'cycleTranscriptView'],
    ['Ctrl+Shift+O', press('O', { ctrl: true, shift: true }), null],
    ['Ctrl+,', press(','), 'settings'],
    ['Ctrl+W', press('w'), 'closeSession'],
    ['Ctrl+Shift+W', press('W', { ctrl: true, shift: true }), null],
    ['Ctrl+/', press('/'), 'shortcutsHelp'],
    ['Ctrl+Shift+D', press('D', { ctrl: true, shift: true }), 'diffTab'],
    ['Ctrl+D alone', press('d'), null],
    ['P without Ctrl', press('p', {}), null],
    ['Alt+Ctrl+B belongs to the review panel item', press('b', { ctrl: true, alt: true }), null],
    ['Ctrl+F is the session search’s own', press('f'), null],
  ])('%s', (_name, event, action) => {
    expect(shortcutAction(event)).toBe(action);
  });
});

describe('menu keys as the browser reports them', () => {
  // [shortcut, key, code, modifiers, matches]
  it.each([
    ['Ctrl+Shift+=', '+', 'Equal', { ctrl: true, shift: true }, true],
    ['Ctrl+Shift+=', '=', 'Equal', { ctrl: true }, false],
    ['Ctrl+-', '-', 'Minus', { ctrl: true }, true],
    ['Ctrl+0', '0', 'Digit0', { ctrl: true }, true],
    ['Ctrl+`', '`', 'Backquote', { ctrl: true }, true],
    ['Ctrl+J', 'j', 'KeyJ', { ctrl: true }, true],
    ['Ctrl+Shift+E', 'E', 'KeyE', { ctrl: true, shift: true }, true],
    ['Alt+Ctrl+B', 'b', 'KeyB', { ctrl: true, alt: true }, true],
    ['Alt+Ctrl+B', 'b', 'KeyB', { ctrl: true }, false],
    ['Ctrl+Shift+[', '{', 'BracketLeft', { ctrl: true, shift: true }, true],
    ['Ctrl+]', ']', 'BracketRight', { ctrl: true }, true],
    ['Ctrl+F', 'а', 'KeyF', { ctrl: true }, true],
    ['F11', 'F11', 'F11', {}, true],
    ['F11', 'F11', 'F11', { ctrl: true }, false],
  ] as const)('%s from key %s (%s)', (shortcut, key, code, mods, expected) => {
    const e = { ...press(key, mods), code };
    expect(matchesShortcut(e, shortcut)).toBe(expected);
  });
});

describe('palette filter', () => {
  const entries = [
    { id: 'a', label: 'Open model library', description: 'Command' },
    { id: 'b', label: 'Release notes', description: 'the Preview talks about Models', searchText: 'Release notes the Preview talks about Models' },
    { id: 'c', label: 'Coder', description: 'Agent · Reviewer' },
  ];
  it.each([
    ['', ['a', 'b', 'c']],
    ['   ', ['a', 'b', 'c']],
    ['MODEL', ['a', 'b']],
    ['  model  ', ['a', 'b']],
    ['preview', ['b']],
    ['agent · rev', ['c']],
    ['nothing like it', []],
  ])('%j', (query, ids) => {
    expect(filterEntries(entries, query).map((e) => e.id)).toEqual(ids);
  });

  it('reads a session by its title and preview only, not by its category', () => {
    const session = { label: 'Fix tests', description: 'Session', searchText: 'Fix tests ' };
    expect(filterEntries([session], 'session')).toEqual([]);
    expect(filterEntries([session], 'fix')).toEqual([session]);
  });

  it('has the ten fixed commands in their order, the compaction last', () => {
    expect(FIXED_COMMANDS.map((c) => c.id)).toEqual([
      'cmd-new-session', 'cmd-models', 'cmd-skills', 'cmd-integrations', 'cmd-settings',
      'cmd-editor', 'cmd-git', 'cmd-mcp', 'cmd-search', 'cmd-compact',
    ]);
  });
});

describe('palette selection', () => {
  it.each([
    [0, 3, 1, 1],
    [2, 3, 1, 2],
    [0, 3, -1, 0],
    [2, 3, -1, 1],
    [0, 0, 1, -1],
    [0, 0, -1, -1],
    [-1, 2, 1, 0],
  ] as const)('from %i in %i entries by %i → %i', (from, count, step, to) => {
    expect(moveSelection(from, count, step)).toBe(to);
  });
});

describe('Tab order inside a dialog', () => {
  it.each([
    ['forward', ['a', 'b', 'c'], 'a', false, 'b'],
    ['wraps at the end', ['a', 'b', 'c'], 'c', false, 'a'],
    ['backwards', ['a', 'b', 'c'], 'b', true, 'a'],
    ['wraps at the start', ['a', 'b', 'c'], 'a', true, 'c'],
    ['from outside: the first', ['a', 'b', 'c'], 'x', false, 'a'],
    ['from outside backwards: the last', ['a', 'b', 'c'], null, true, 'c'],
    ['one control keeps it', ['a'], 'a', false, 'a'],
    ['none', [], 'a', false, null],
  ] as const)('%s', (_name, items, current, backwards, expected) => {
    expect(nextFocus(items, current, backwards)).toBe(expected);
  });
});
