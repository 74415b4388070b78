// The inspector's session tabs as plain rules: status texts, message extraction, task controls,
// agent, role and dependency lines, the watcher's refreshes and the live reply; and what a
// message carries for its attachments that are not files.
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { setLanguage, translate } from '../src/i18n';
import type { ItemRecord, TeamTask } from '../src/bridge/records';
import type { SessionEvent } from '../src/bridge/sessionEvent';
import { sampleRecord } from './support/records';
import {
  agentName,
  dependencyNames,
  enabledSkillNames,
  hasUnsettledTask,
  markdownOf,
  messageText,
  roleLabel,
  sessionStatusText,
  shortText,
  sideChatMessages,
  taskAgent,
  taskControls,
  taskRole,
  taskStatusText,
  toolLines,
  builtInToolNames,
} from '../src/inspector/logic';
import { nextLiveReply, watcherRefreshes } from '../src/inspector/queries';
import { fenced, firstLines, messageWithAttachments, referenceLine, type AttachmentSources } from '../src/composer/attachmentText';
import { recentTerminalLines, registerTerminalView, markTerminalViewUsed } from '../src/lib/terminalViews';
import type { ContextAttachment } from '../src/state/composer';

beforeAll(() => setLanguage('en-US'));

const text = (r: { key: string } | { raw: string }) => ('key' in r ? translate(r.key, undefined, 'en-US') : r.raw);

describe('side chat status', () => {
  // A stored session is "active" all its life: only a running turn makes it "Generating…".
  it.each([
    ['active', 'Ready'],
    ['running', 'Ready'],
    ['waiting_approval', 'Approval required'],
    ['waiting_input', 'Approval required'],
    ['failed', 'Failed'],
    ['error', 'Failed'],
    ['cancelled', 'Stopped'],
    ['interrupted', 'Stopped'],
    ['completed', 'Ready'],
    ['idle', 'Ready'],
    ['', 'Ready'],
    [null, 'Ready'],
    ['archived_x', 'archived_x'],
  ])('status %s reads %s, and Generating… while a turn runs', (status, expected) => {
    expect(text(sessionStatusText(status, false))).toBe(expected);
    expect(text(sessionStatusText(status, true))).toBe('Generating…');
  });
});

describe('side chat messages', () => {
  it.each([
    ['{"text":"  hello  "}', 'hello'],
    ['{"text":"   ","parts":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}', 'a\nb'],
    ['{"content":[{"type":"text","text":" c "}]}', 'c'],
    ['[{"type":"text","text":"d"}]', 'd'],
    ['"quoted"', 'quoted'],
    ['plain words, not JSON ', 'plain words, not JSON'],
    ['{"parts":[{"type":"image"}]}', ''],
    ['', ''],
    [null, ''],
  ])('content %s gives %j', (content, expected) => {
    expect(messageText(content)).toBe(expected);
  });

  const item = (i: number, role: ItemRecord['role'], kind: ItemRecord['kind'] = 'message', content = JSON.stringify({ text: `m${i}` })): ItemRecord =>
    sampleRecord('ItemRecord', {
      id: `i${i}`,
      ordinal: i,
      kind,
      role,
      content_json: content,
    });

  it('keeps user and assistant messages with a text, the last twelve', () => {
    const items = [
      ...Array.from({ length: 14 }, (_, i) => item(i, i % 2 ? 'assistant' : 'user')),
      item(20, 'system'),
      item(21, 'assistant', 'tool_call'),
      item(22, 'assistant', 'message', '{"text":" "}'),
    ];
    const shown = sideChatMessages(items);
    expect(shown.map((m) => m.id)).toEqual(Array.from({ length: 12 }, (_, i) => `i${i + 2}`));
    expect(shown[0]).toEqual({ id: 'i2', role: 'user', text: 'm2' });
  });

  it.each([
    ['x'.repeat(300), `${'x'.repeat(240)}…`],
    ['y'.repeat(240), 'y'.repeat(240)],
    [`  ${'z'.repeat(10)}  `, 'z'.repeat(10)],
    ['字'.repeat(241), `${'字'.repeat(240)}…`],
  ])('cuts %#', (input, expected) => {
    expect(shortText(input)).toBe(expected);
  });

  it('copies as Markdown with the speaker in bold and a blank line', () => {
    expect(markdownOf('You', 'hi\nthere')).toBe('**You**\n\nhi\nthere');
  });
});

describe('task cards', () => {
  it.each([
    ['running', 'Running', ['cancel', 'pause'], ['cancel']],
    ['queued', 'Queued', ['pause'], []],
    ['pending', 'Pending', ['pause'], []],
    ['waiting_deps', 'Waiting deps', ['pause'], []],
    ['paused', 'Paused', ['resume'], []],
    ['completed', 'Completed', [], []],
    ['failed', 'Failed', ['retry'], ['retry']],
    ['cancelled', 'Cancelled', ['retry'], ['retry']],
    ['skipped', 'Skipped', [], []],
    ['blocked_x', 'blocked_x', [], []],
    ['', 'Unknown', [], []],
  ])('status %s reads %s; tasks %j, sub-agents %j', (status, label, tasks, subagents) => {
    expect(text(taskStatusText(status))).toBe(label);
    expect(taskControls(status, 'tasks')).toEqual(tasks);
    expect(taskControls(status, 'subagents')).toEqual(subagents);
  });

  it('polls while a task of the session is unsettled', () => {
    const tasks: TeamTask[] = [
      sampleRecord('TeamTask', { id: 'a', session_id: 's1', status: 'completed' }),
      sampleRecord('TeamTask', { id: 'b', session_id: 's2', status: 'running' }),
    ];
    expect(hasUnsettledTask(tasks, 's1')).toBe(false);
    expect(hasUnsettledTask(tasks, 's2')).toBe(true);
    expect(hasUnsettledTask([sampleRecord('TeamTask', { id: 'c', session_id: 's1', status: 'paused' })], 's1')).toBe(true);
    expect(hasUnsettledTask(tasks, null)).toBe(false);
  });
});

describe('sub-agent lines', () => {
  const agents = [
    { id: 'ag1', name: 'Ada', role: 'coder' },
    { id: 'ag2', name: 'Bo', role: null },
  ];
  it.each([
    [{ assignee: 'ag2', assignee_agent_id: 'ag1' }, { name: 'Bo', role: null }, null],
    [{ assignee_agent_id: 'ag1' }, { name: 'Ada', role: 'coder' }, 'coder'],
    [{ assignee_agent_id: 'ag1', role: 'planner' }, { name: 'Ada', role: 'coder' }, 'planner'],
    [{ assignee: 'gone' }, { name: 'gone', role: null }, null],
    [{ role: 'custom-x' }, null, 'custom-x'],
    [{}, null, null],
  ] as const)('task %j has agent %j and role %s', (fields, agent, role) => {
    const task = { id: 't', ...fields } as TeamTask;
    const found = taskAgent(task, agents);
    expect(found).toEqual(agent);
    expect(taskRole(task, found)).toBe(role);
  });

  it.each([
    ['coder', 'Coder'],
    ['reviewer', 'Reviewer'],
    ['orchestrator', 'Orchestrator'],
    ['custom-x', 'custom-x'],
  ])('role %s reads %s', (role, label) => {
    expect(roleLabel(role, (k) => translate(k, undefined, 'en-US'))).toBe(label);
  });

  it('names dependencies by the title of any session’s task, else by the raw id', () => {
    const all: TeamTask[] = [
      sampleRecord('TeamTask', { id: 'd1', session_id: 'other', title: 'Plan the work' }),
      sampleRecord('TeamTask', { id: 'd2', session_id: 's', title: '' }),
    ];
    const task = { id: 't', dependencies: ['d1', '', 'missing-id', 'd2'] } as TeamTask;
    expect(dependencyNames(task, all)).toEqual(['Plan the work', 'missing-id', 'd2']);
    expect(dependencyNames({ id: 'x' }, all)).toEqual([]);
  });
});

describe('context lists', () => {
  it('reads MCP tools as server/tool with their fallbacks', () => {
    const reply = [
      { server_name: 'everything', server_id: 'sv1', display_name: 'Echo', name: 'echo' },
      { server_id: 'sv2', name: 'add' },
      'not a tool',
    ];
    expect(toolLines(reply)).toEqual(['everything/Echo', 'sv2/add']);
    expect(toolLines({ tools: [{ server_id: 's', name: 'n' }] })).toEqual(['s/n']);
    expect(toolLines(null)).toEqual([]);
  });

  it('names the built-in tools of the tool list once each, in its order', () => {
    const reply = [{ name: 'file.read', description: 'Read' }, { name: 'shell.exec' }, { name: 'file.read' }, { description: 'no name' }, null, { name: '' }];
    expect(builtInToolNames(reply)).toEqual(['file.read', 'shell.exec']);
    expect(builtInToolNames({ tools: [] })).toEqual([]);
  });

  it('unites the enabled skills of both lists, each once', () => {
    const listed = [
      { name: 'review', enabled: true },
      { name: 'draft', enabled: false },
    ];
    const rows = { skills: [{ name: 'review', enabled: true }, { name: 'lint' }] };
    expect(enabledSkillNames(listed, rows, [])).toEqual(['review', 'lint']);
  });
});

describe('session watcher', () => {
  const keys = (type: string, root: string | null, ws: string | null) => watcherRefreshes(type, root, ws).map((k) => k.join('|'));
  it.each([
    ['task_started', ['team-snapshot']],
    ['approval_requested', ['team-snapshot']],
    ['task_completed', ['team-snapshot', 'sessions', 'items|r', 'context-info|r']],
    ['turn_failed', ['team-snapshot', 'sessions', 'items|r', 'context-info|r']],
    ['interrupted_session_detected', ['sessions', 'items|r', 'context-info|r']],
    ['tool_result', ['sessions', 'items|r', 'context-info|r', 'inspector-git-status|/w', 'inspector-git-diff|/w']],
    ['turn_completed', ['team-snapshot', 'sessions', 'items|r', 'context-info|r', 'inspector-git-status|/w', 'inspector-git-diff|/w']],
    ['text_delta', []],
  ])('%s refreshes %j', (type, expected) => {
    expect(keys(type, 'r', '/w')).toEqual(expected);
  });

  it('refreshes no thread entries before the root thread is known', () => {
    expect(keys('turn_failed', null, null)).toEqual(['team-snapshot', 'sessions']);
  });

  it('builds the live reply from the deltas and drops it at the turn’s end', () => {
    const ev = (type: string, extra: Record<string, unknown> = {}) => ({ type, session_id: 's', thread_id: 't', ...extra }) as unknown as SessionEvent;
    let live = 'old';
    live = nextLiveReply(live, ev('turn_started'));
    expect(live).toBe('');
    live = nextLiveReply(live, ev('text_delta', { text: 'Hel' }));
    live = nextLiveReply(live, ev('tool_call'));
    live = nextLiveReply(live, ev('text_delta', { text: 'lo' }));
    expect(live).toBe('Hello');
    for (const end of ['turn_completed', 'turn_failed', 'interrupted_session_detected']) expect(nextLiveReply('x', ev(end))).toBe('');
  });
});

describe('attachments carried in the message text', () => {
  const a = (type: ContextAttachment['type'], extra: Partial<ContextAttachment> = {}): ContextAttachment => ({ id: `${type}-1`, type, label: type, ...extra });

  it.each([
    [a('folder', { path: '/w/src' }), 'Attached folder: /w/src'],
    [a('symbol', { label: 'parse (function)', path: '/w/a.ts', lineRange: [12, 12] }), 'Attached symbol: parse (function) at /w/a.ts:12'],
    [a('selection', { label: 'lines', path: '/w/b.ts', lineRange: [3, 9] }), 'Attached symbol: lines at /w/b.ts:3'],
    [a('file', { path: '/w/a.ts' }), null],
    [a('folder'), null],
    [a('gitdiff'), null],
  ])('reference line %#', (attachment, expected) => {
    expect(referenceLine(attachment)).toBe(expected);
  });

  it('fences with a fence longer than any backtick run inside', () => {
    expect(fenced('a', 'diff')).toBe('```diff\na\n```');
    expect(fenced('x ```` y')).toBe('`````\nx ```` y\n`````');
  });

  it('cuts a long text to its first lines with a note', () => {
    expect(firstLines('1\n2\n3\n', 5)).toBe('1\n2\n3');
    expect(firstLines('1\n2\n3\n4', 2)).toBe('1\n2\n… 2 more lines not included');
  });

  const sources = (over: Partial<AttachmentSources> = {}): AttachmentSources => ({
    workspacePath: '/w',
    gitDiff: async () => 'diff --git a/x b/x\n+added\n',
    terminalLines: () => ['$ make', 'ok'],
    ...over,
  });

  it('appends one block per attachment that is not a file, in order', async () => {
    const list = [a('file', { path: '/w/a.ts' }), a('gitdiff'), a('folder', { path: '/w/src' }), a('terminal')];
    expect(await messageWithAttachments('Look', list, sources())).toBe(
      'Look\n\n```diff\ndiff --git a/x b/x\n+added\n```\n\nAttached folder: /w/src\n\n```\n$ make\nok\n```',
    );
  });

  it.each([
    ['no terminal open', { terminalLines: () => null }, [a('terminal')]],
    ['an empty diff', { gitDiff: async () => '  \n' }, [a('gitdiff')]],
    ['no workspace', { workspacePath: null }, [a('gitdiff')]],
    ['files only', {}, [a('file', { path: '/w/a' })]],
  ] as const)('adds nothing for %s', async (_, over, list) => {
    expect(await messageWithAttachments('Just text', list, sources(over))).toBe('Just text');
  });

  it('sends the blocks alone when no text was typed', async () => {
    expect(await messageWithAttachments('  ', [a('folder', { path: '/w' })], sources())).toBe('Attached folder: /w');
  });

  it('lets a failing diff fail the send', async () => {
    await expect(messageWithAttachments('x', [a('gitdiff')], sources({ gitDiff: async () => Promise.reject('not a git repository') }))).rejects.toBe('not a git repository');
  });
});

describe('terminal views', () => {
  const stops: (() => void)[] = [];
  afterEach(() => stops.splice(0).forEach((s) => s()));

  it('answers the most recently used view, its last lines without trailing blanks', () => {
    expect(recentTerminalLines(200)).toBeNull();
    stops.push(registerTerminalView('one', () => Array.from({ length: 300 }, (_, i) => `l${i}`).concat(['', ' '])));
    stops.push(registerTerminalView('two', () => ['two']));
    expect(recentTerminalLines(200)).toEqual(['two']);
    markTerminalViewUsed('one');
    const lines = recentTerminalLines(200) ?? [];
    expect([lines.length, lines[0], lines[199]]).toEqual([200, 'l100', 'l299']);
    stops.pop()?.();
    stops.shift()?.();
    expect(recentTerminalLines(200)).toBeNull();
  });
});

describe('agent names', () => {
  it('the built-in agent reads in the interface language; others as named', () => {
    const t = (k: string) => translate(k, undefined, 'zh-CN');
    expect([agentName('Default', t), agentName('Release Reviewer', t), agentName(null, t)]).toEqual(['默认智能体', 'Release Reviewer', '']);
  });
});
