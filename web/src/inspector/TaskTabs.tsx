// The inspector's tasks and sub-agents tabs: the active session's team tasks as cards, in
// snapshot order, with the controls their status allows.
import { useState } from 'react';
import { CheckCircle2, Circle, Loader2, XCircle } from 'lucide-react';
import type { TeamTask } from '../bridge/records';
import { useLanguage } from '../i18n';
import { queryClient } from '../lib/queryClient';
import { failureText } from '../composer/logic';
import { getUiStore, useUi } from '../state/store';
import { inspectorApi } from './api';
import { agentName, dependencyNames, roleLabel, taskAgent, taskControls, taskRole, taskStatusText, type AgentRecord, type TaskAction } from './logic';
import { TEAM_SNAPSHOT_KEY, useAgents, useTeamSnapshot } from './queries';

const ACTION_TEXT: Record<TaskAction, { label: string; title: string }> = {
  cancel: { label: 'cancel', title: 'cancelTask' },
  retry: { label: 'retry', title: 'retryTask' },
  pause: { label: 'pauseTask', title: 'pauseTask' },
  resume: { label: 'resumeTask', title: 'resumeTask' },
};

function StatusMark({ status }: { status: string | undefined }) {
  if (status === 'running') return <Loader2 size={14} className="insp-spin" />;
  if (status === 'completed') return <CheckCircle2 size={14} className="insp-ok" />;
  if (status === 'failed') return <XCircle size={14} className="insp-bad" />;
  return <Circle size={8} className="muted" />;
}

async function act(action: TaskAction, taskId: string): Promise<void> {
  try {
    await inspectorApi.taskAction(action, taskId);
    await queryClient.invalidateQueries({ queryKey: TEAM_SNAPSHOT_KEY });
  } catch (error) {
    getUiStore().getState().notify('error', failureText(error));
  }
}

function TaskCard({ task, view, all, agents }: { task: TeamTask; view: 'tasks' | 'subagents'; all: readonly TeamTask[]; agents: readonly AgentRecord[] }) {
  const { t, language } = useLanguage();
  const [busy, setBusy] = useState(false);
  const status = taskStatusText(task.status);
  const input = task.usage?.input_tokens ?? 0;
  const output = task.usage?.output_tokens ?? 0;
  const fmt = (n: number) => Math.round(n).toLocaleString(language);
  const agent = view === 'subagents' ? taskAgent(task, agents) : null;
  const role = view === 'subagents' ? taskRole(task, agent) : null;
  const deps = view === 'subagents' ? dependencyNames(task, all) : [];
  return (
    <div className="insp-task" data-testid="task-card" data-status={task.status ?? ''}>
      <div className="insp-task-head">
        <StatusMark status={task.status} />
        <span className="insp-task-title">{task.title || task.id}</span>
        <span className="insp-task-status" data-testid="task-status">
          {'key' in status ? t(status.key) : status.raw}
        </span>
      </div>
      {(agent || role) && (
        <div className="muted insp-task-line" data-testid="task-agent">
          {agentName(agent?.name, t) || t('unknownAgent')}
          {role && ` · ${t('role')} ${roleLabel(role, t)}`}
        </div>
      )}
      {deps.length > 0 && (
        <div className="muted insp-task-line" data-testid="task-deps">
          {t('waitingDeps')}: {deps.join(', ')}
        </div>
      )}
      {(input > 0 || output > 0) && (
        <div className="muted insp-task-line" data-testid="task-usage">
          {t('tokensInOut', { input: fmt(input), output: fmt(output) })}
        </div>
      )}
      {taskControls(task.status, view).length > 0 && (
        <div className="insp-task-controls">
          {taskControls(task.status, view).map((a) => (
            <button
              type="button"
              key={a}
              disabled={busy}
              title={t(ACTION_TEXT[a].title)}
              data-testid={`task-${a}`}
              onClick={() => {
                setBusy(true);
                void act(a, task.id).finally(() => setBusy(false));
              }}
            >
              {t(ACTION_TEXT[a].label)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function TaskList({ view }: { view: 'tasks' | 'subagents' }) {
  const { t } = useLanguage();
  const sessionId = useUi((s) => s.activeSessionId);
  const snapshot = useTeamSnapshot();
  const agents = useAgents(view !== 'subagents');
  if (!sessionId) return <div className="frame-empty">{t('noActiveSession')}</div>;
  const all = snapshot.data ?? [];
  const mine = all.filter((task) => task.session_id === sessionId);
  if (mine.length === 0) return <div className="frame-empty">{t(view === 'tasks' ? 'noActiveTasks' : 'noSubagents')}</div>;
  return (
    <div className="insp-tasks" data-testid={`${view}-tab`}>
      {mine.map((task) => (
        <TaskCard key={task.id} task={task} view={view} all={all} agents={agents.data ?? []} />
      ))}
    </div>
  );
}

export const TasksTab = () => <TaskList view="tasks" />;
export const SubagentsTab = () => <TaskList view="subagents" />;
