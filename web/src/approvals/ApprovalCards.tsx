// The approval cards at the end of the session timeline: one per pending approval of the
// session, found by polling (the engine sends no approval event of its own besides the hint
// "approval_requested", which makes the next fetch immediate).
import { useEffect, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { ShieldAlert } from 'lucide-react';
import { approvalsApi } from './api';
import { useSessionEvents } from '../lib/useSubscription';
import { queryClient } from '../lib/queryClient';
import { useLanguage } from '../i18n';
import { toolLabel } from '../i18n/toolNames';
import { useUi } from '../state/store';
import { ageText, commandFolder, decisionArgs, readApproval, riskText, type DecisionScope, type Effect, type PendingApproval } from './logic';
import { ContentPreview, PatchDiff } from './EffectViews';
import './approvals.css';

export const POLL_MS = 2000;
export const pendingApprovalsKey = (sessionId: string) => ['pending-approvals', sessionId] as const;

export function refetchPendingApprovals(sessionId: string): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: pendingApprovalsKey(sessionId) });
}

export function usePendingApprovals(sessionId: string | null | undefined) {
  const query = useQuery({
    queryKey: pendingApprovalsKey(sessionId ?? ''),
    queryFn: () => approvalsApi.listPendingApprovals(sessionId ?? ''),
    enabled: Boolean(sessionId),
    refetchInterval: POLL_MS,
    refetchIntervalInBackground: true,
    // A failed fetch keeps the previous cards; the next poll tries again.
    retry: false,
  });
  useSessionEvents(
    (e) => {
      if (sessionId && e.type === 'approval_requested' && e.session_id === sessionId) void refetchPendingApprovals(sessionId);
    },
    [sessionId],
  );
  return query;
}

// Each scope with its name and the line that says what it allows.
const SCOPES: Array<[DecisionScope, string, string]> = [
  ['once', 'once', 'scopeOnceLine'],
  ['turn', 'thisTurn', 'scopeTurnLine'],
  ['session', 'thisSession', 'scopeSessionLine'],
  ['workspace', 'workspacePermanent', 'scopeWorkspaceLine'],
];

/** What the call will do: the content, the diff, the command and its folder, or the arguments. */
function EffectView({ effect, root }: { effect: Effect; root: string | null }) {
  const { t } = useLanguage();
  switch (effect.kind) {
    case 'write':
      return <ContentPreview content={effect.content} />;
    case 'patch':
      return <PatchDiff oldText={effect.oldText} newText={effect.newText} all={effect.all} />;
    case 'shell':
      return (
        <>
          <pre className="ka-command">$ {effect.command}</pre>
          <div className="ka-folder" data-testid="approval-folder">
            {t('approvalRunsIn')} {commandFolder(root, effect.cwd)}
          </div>
        </>
      );
    case 'mcp':
      return (
        <dl className="ka-fields" data-testid="approval-mcp">
          <dt>{t('approvalServer')}</dt>
          <dd>{effect.server || '—'}</dd>
          <dt>{t('approvalTool')}</dt>
          <dd>{effect.tool}</dd>
          <dt>{t('argumentsLabel')}</dt>
          <dd>{effect.args ? <pre className="ka-args">{effect.args}</pre> : t('approvalNoArguments')}</dd>
        </dl>
      );
    case 'other':
      return effect.args ? <pre className="ka-args" data-testid="approval-args">{effect.args}</pre> : null;
  }
}

export function ApprovalCard({ approval, now, sessionRoot }: { approval: PendingApproval; now: number; sessionRoot?: string | null }) {
  const { t } = useLanguage();
  const [scope, setScope] = useState<DecisionScope>('once');
  const [serverWide, setServerWide] = useState(false);
  const [sending, setSending] = useState(false);
  const view = readApproval(approval);
  const workspacePath = useUi((s) => s.workspacePath);
  const root = sessionRoot || workspacePath || null;

  const decide = async (approved: boolean) => {
    setSending(true);
    try {
      await approvalsApi.decideApproval(decisionArgs(approval.id, approved, scope, view.isMcp, serverWide));
      await refetchPendingApprovals(approval.session_id);
    } catch {
      // not shown: the card stays and can be decided again
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="ka-card" data-testid="approval-card" data-approval-id={approval.id}>
      <div className="ka-head">
        <ShieldAlert size={15} className="ka-icon" />
        <span className="ka-title">{t('approvalRequired')}</span>
        <span className={`ka-risk ka-risk-${approval.risk_level}`} data-testid="approval-risk">
          {riskText(approval.risk_level, t)}
        </span>
        <span className="ka-age">{ageText(approval.created_at_ms, now, t)}</span>
      </div>
      <div className="ka-body">
        <div className="ka-codes">
          {approval.approval_type === 'tool_call' && <span className="ka-type">{t('approvalTypeToolCall')}</span>}
          {view.toolName && (
            <span className="ka-tool" data-testid="approval-tool" title={view.toolName}>
              {toolLabel(view.toolName)}
            </span>
          )}
        </div>
        {view.path && <div className="ka-path">{view.path}</div>}
        <EffectView effect={view.effect} root={root} />
        {view.files.length > 0 && (
          <ul className="ka-files">
            {view.files.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
        )}
      </div>
      <div className="ka-actions">
        <fieldset className="ka-scope" disabled={sending}>
          <legend>{t('scope')}</legend>
          {SCOPES.map(([value, key, line]) => (
            <label key={value} className="ka-scope-choice" data-testid="approval-scope">
              <input type="radio" name={`scope-${approval.id}`} value={value} checked={scope === value} onChange={() => setScope(value)} />
              <span className="ka-scope-name">{t(key)}</span>
              <span className="ka-scope-line">{t(line)}</span>
            </label>
          ))}
        </fieldset>
        {view.isMcp && (
          <label className="ka-server-wide">
            <input type="checkbox" checked={serverWide} disabled={sending} onChange={(e) => setServerWide(e.target.checked)} />
            <span>{t('allowAllServerTools')}</span>
          </label>
        )}
        <span className="ka-buttons">
          <button type="button" className="ka-btn ka-reject" disabled={sending} onClick={() => void decide(false)}>
            {t('reject')}
          </button>
          <button type="button" className="ka-btn ka-approve" disabled={sending} onClick={() => void decide(true)}>
            {t('approve')}
          </button>
        </span>
      </div>
    </div>
  );
}

/** Every pending approval of the session, oldest first, as it was received; `sessionRoot` is the session's own folder. */
export function ApprovalCards({ sessionId, sessionRoot }: { sessionId: string; sessionRoot?: string | null }) {
  const { data } = usePendingApprovals(sessionId);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), POLL_MS);
    return () => clearInterval(timer);
  }, []);
  if (!data || data.length === 0) return null;
  return (
    <div className="ka-cards">
      {data.map((a) => (
        <ApprovalCard key={a.id} approval={a} now={now} sessionRoot={sessionRoot} />
      ))}
    </div>
  );
}
