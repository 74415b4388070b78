// The cards of a session view besides its items: the team's tasks of the session and the
// reviewers' verdicts.
import type { TeamTask } from '../bridge/records';
import { getLanguage, useLanguage } from '../i18n';
import type { ReviewerEntry } from './live';
import { Spinner } from './TimelineRows';

export function TasksCard({ tasks }: { tasks: TeamTask[] }) {
  const { t } = useLanguage();
  return (
    <div className="sv-card tasks" data-testid="tasks-card">
      <div className="sv-card-title">{t('tasks')}</div>
      {tasks.map((task) => {
        const u = task.usage;
        const input = u?.input_tokens ?? 0;
        const output = u?.output_tokens ?? 0;
        const mark =
          task.status === 'completed' ? '✓' : task.status === 'failed' ? '✗' : task.status === 'running' ? <Spinner /> : '○';
        return (
          <div key={task.id} className={`sv-task status-${task.status ?? 'other'}`}>
            <span className="sv-task-mark">{mark}</span>
            <span className="sv-task-title">{task.title}</span>
            {(input > 0 || output > 0) && (
              <span className="tl-muted">
                {t('tokensInOut', { input: input.toLocaleString(getLanguage()), output: output.toLocaleString(getLanguage()) })}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}

export function reviewerActionKey(action: string): string | null {
  const a = action.toLowerCase();
  if (a === '') return 'unknown';
  if (a === 'approved' || a === 'approve') return 'approvedByUser';
  if (a === 'rejected' || a === 'reject') return 'reject';
  if (a === 'rework_requested' || a === 'rework') return 'needsAttention';
  return null;
}

export function ReviewerCard({ review }: { review: ReviewerEntry }) {
  const { t } = useLanguage();
  const key = reviewerActionKey(review.action);
  return (
    <div className="sv-card reviewer" data-testid="reviewer-card">
      <span className="sv-card-title">{t('roleReviewer')}</span>
      <span>{key ? t(key) : review.action}</span>
      {review.feedback && <div className="tl-muted">{review.feedback}</div>}
    </div>
  );
}
