// What the inspector's session tabs show, as plain functions of the records: the side chat's
// status and messages, the task cards' labels and controls, and the agent, role and dependency
// lines of the sub-agents tab.
import type { ItemRecord, TeamSnapshot, TeamTask } from '../bridge/records';

/**
 * Session statuses and the dictionary key of their text; any other status is shown raw. A stored
 * session stays "active" for its whole life, so "active" and "running" say nothing about a turn:
 * whether one runs comes from the turn registry.
 */
const SESSION_STATUS_KEYS: Record<string, string> = {
  active: 'ready',
  running: 'ready',
  waiting_approval: 'approvalRequired',
  waiting_input: 'approvalRequired',
  failed: 'failed',
  error: 'failed',
  cancelled: 'stopped',
  interrupted: 'stopped',
  completed: 'ready',
  idle: 'ready',
};

/** The side chat's status text: a dictionary key, or the raw status to show as it stands. */
export function sessionStatusText(status: string | null | undefined, turnRunning: boolean): { key: string } | { raw: string } {
  if (turnRunning) return { key: 'generating' };
  const s = status ?? '';
  if (s === '') return { key: 'ready' };
  const key = SESSION_STATUS_KEYS[s];
  return key ? { key } : { raw: s };
}

export const SIDE_CHAT_MESSAGES = 12;
export const SIDE_CHAT_CHARS = 240;

/**
 * The text of a message item: its content's `text` when not blank, else its text parts joined by
 * line breaks, else the raw content when that is not JSON; always trimmed.
 */
export function messageText(contentJson: string | null | undefined): string {
  const raw = contentJson ?? '';
  let content: unknown;
  try {
    content = JSON.parse(raw);
  } catch {
    return raw.trim();
  }
  if (typeof content === 'string') return content.trim();
  if (!content || typeof content !== 'object') return '';
  const record = content as { text?: unknown; parts?: unknown; content?: unknown };
  if (typeof record.text === 'string' && record.text.trim() !== '') return record.text.trim();
  const parts = Array.isArray(record.parts) ? record.parts : Array.isArray(record.content) ? record.content : Array.isArray(content) ? content : [];
  return parts
    .map((p) => (p && typeof p === 'object' && typeof (p as { text?: unknown }).text === 'string' ? (p as { text: string }).text : ''))
    .filter((t) => t !== '')
    .join('\n')
    .trim();
}

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  text: string;
}

/** The side chat's messages: the user and assistant messages with a text, the last 12. */
export function sideChatMessages(items: readonly ItemRecord[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (const item of items) {
    if (item.kind !== 'message' || (item.role !== 'user' && item.role !== 'assistant')) continue;
    const text = messageText(item.content_json);
    if (text) out.push({ id: item.id, role: item.role, text });
  }
  return out.slice(-SIDE_CHAT_MESSAGES);
}

/** A message as the side chat shows it: trimmed, cut to 240 characters and "…". */
export function shortText(text: string): string {
  const t = text.trim();
  const chars = Array.from(t);
  return chars.length > SIDE_CHAT_CHARS ? `${chars.slice(0, SIDE_CHAT_CHARS).join('')}…` : t;
}

/** "Copy as Markdown": the speaker in bold, a blank line, the text. */
export function markdownOf(speaker: string, text: string): string {
  return `**${speaker}**\n\n${text}`;
}

export function tasksOf(snapshot: TeamSnapshot | undefined): TeamTask[] {
  return Array.isArray(snapshot) ? snapshot : [];
}

/** While a task of the session has one of these statuses the snapshot is polled. */
const UNSETTLED = new Set(['running', 'queued', 'pending', 'waiting_deps', 'paused']);
export const SNAPSHOT_POLL_MS = 3000;

export function hasUnsettledTask(tasks: readonly Pick<TeamTask, 'session_id' | 'status'>[], sessionId: string | null): boolean {
  return sessionId !== null && tasks.some((t) => t.session_id === sessionId && UNSETTLED.has(t.status ?? ''));
}

const TASK_STATUS_KEYS: Record<string, string> = {
  running: 'running',
  queued: 'queued',
  pending: 'pendingStatus',
  waiting_deps: 'waitingDeps',
  paused: 'pausedStatus',
  completed: 'completedStatus',
  failed: 'failedStatus',
  cancelled: 'cancelledStatus',
  skipped: 'skippedStatus',
};

/** A task's status label: a dictionary key, or the raw status ("unknownLabel" when empty). */
export function taskStatusText(status: string | null | undefined): { key: string } | { raw: string } {
  const s = status ?? '';
  if (s === '') return { key: 'unknownLabel' };
  const key = TASK_STATUS_KEYS[s];
  return key ? { key } : { raw: s };
}

export type TaskAction = 'cancel' | 'retry' | 'pause' | 'resume';

/** The controls of a card by status; the sub-agents tab offers only Cancel and Retry. */
export function taskControls(status: string | null | undefined, view: 'tasks' | 'subagents'): TaskAction[] {
  const s = status ?? '';
  const out: TaskAction[] = [];
  if (s === 'running') out.push('cancel');
  if (s === 'failed' || s === 'cancelled') out.push('retry');
  if (view === 'tasks') {
    if (s === 'running' || s === 'queued' || s === 'pending' || s === 'waiting_deps') out.push('pause');
    if (s === 'paused') out.push('resume');
  }
  return out;
}

export interface AgentRecord {
  id: string;
  name?: string;
  role?: string | null;
  default_model_id?: string | null;
}

export function agentsOf(reply: unknown): AgentRecord[] {
  const list = Array.isArray(reply) ? reply : Array.isArray((reply as { agents?: unknown } | null)?.agents) ? (reply as { agents: unknown[] }).agents : [];
  return list.filter((a): a is AgentRecord => Boolean(a) && typeof (a as AgentRecord).id === 'string');
}

type TaskWithAgent = Partial<Omit<TeamTask, 'assignee_agent_id' | 'dependencies'>> & {
  assignee_agent_id?: string | null;
  assignee?: unknown;
  role?: unknown;
  dependencies?: unknown;
};

/** The agent of a task: its own `assignee`, else `assignee_agent_id`, looked up among the agents. */
export function taskAgent(task: TaskWithAgent, agents: readonly AgentRecord[]): { name: string; role: string | null } | null {
  const id = typeof task.assignee === 'string' && task.assignee !== '' ? task.assignee : task.assignee_agent_id || null;
  if (!id) return null;
  const agent = agents.find((a) => a.id === id);
  return agent ? { name: agent.name || id, role: agent.role || null } : { name: id, role: null };
}

/** The role of a task: its own `role`, else its agent's. */
export function taskRole(task: TaskWithAgent, agent: { role: string | null } | null): string | null {
  if (typeof task.role === 'string' && task.role !== '') return task.role;
  return agent?.role ?? null;
}

/** The dictionary key of a role ("coder" → "roleCoder"). */
export function roleKey(role: string): string {
  return `role${role.charAt(0).toUpperCase()}${role.slice(1)}`;
}

/** A role's label: its dictionary entry when there is one, else the role as it stands. */
export function roleLabel(role: string, translate: (key: string) => string): string {
  const key = roleKey(role);
  const text = translate(key);
  return text === key ? role : text;
}

/** The dependency names of a task: each id replaced by the title of the task with it (any session). */
export function dependencyNames(task: TaskWithAgent, all: readonly Pick<TeamTask, 'id' | 'title'>[]): string[] {
  const deps = Array.isArray(task.dependencies) ? task.dependencies : [];
  return deps
    .filter((d): d is string => typeof d === 'string' && d !== '')
    .map((d) => all.find((t) => t.id === d)?.title || d);
}

export interface McpToolRecord {
  server_name?: string | null;
  server_id?: string | null;
  display_name?: string | null;
  name?: string | null;
}

/** "server/tool" lines of `mcp_list_tools`. */
export function toolLines(reply: unknown): string[] {
  const list = Array.isArray(reply) ? reply : Array.isArray((reply as { tools?: unknown } | null)?.tools) ? (reply as { tools: unknown[] }).tools : [];
  return list
    .filter((t): t is McpToolRecord => Boolean(t) && typeof t === 'object')
    .map((t) => `${t.server_name || t.server_id || ''}/${t.display_name || t.name || ''}`);
}

/** The names of the tools of a `list_tools` reply, in its order, each once. */
export function builtInToolNames(reply: unknown): string[] {
  if (!Array.isArray(reply)) return [];
  const names = reply.map((t) => (t && typeof t === 'object' ? (t as { name?: unknown }).name : undefined));
  return [...new Set(names.filter((n): n is string => typeof n === 'string' && n !== ''))];
}

/** The names of the enabled skills in one or more skill lists, each once. */
export function enabledSkillNames(...replies: unknown[]): string[] {
  const names = new Set<string>();
  for (const reply of replies) {
    const list = Array.isArray(reply) ? reply : Array.isArray((reply as { skills?: unknown } | null)?.skills) ? (reply as { skills: unknown[] }).skills : [];
    for (const s of list) {
      if (!s || typeof s !== 'object') continue;
      const r = s as { name?: unknown; enabled?: unknown };
      if (r.enabled === false || typeof r.name !== 'string' || r.name === '') continue;
      names.add(r.name);
    }
  }
  return [...names];
}

/** The name of the built-in agent, as the native side makes it. */
const BUILT_IN_AGENT = 'Default';

/** An agent's name for the screen: the built-in agent's in the interface's language. */
export function agentName(name: string | null | undefined, translate: (key: string) => string): string {
  return name === BUILT_IN_AGENT ? translate('agentDefaultName') : (name ?? '');
}
