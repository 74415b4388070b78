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
import { ageText, decisionArgs, readApproval, riskText, type DecisionScope, type PendingApproval } from './logic';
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

const SCOPES: Array<[DecisionScope, string]> = [
  ['once', 'once'],
  ['turn', 'thisTurn'],
  ['session', 'thisSession'],
  ['workspace', 'workspacePermanent'],
];

export function ApprovalCard({ approval, now }: { approval: PendingApproval; now: number }) {
  const { t } = useLanguage();
  const [scope, setScope] = useState<DecisionScope>('once');
  const [serverWide, setServerWide] = useState(false);
  const [sending, setSending] = useState(false);
  const view = readApproval(approval);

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
          {view.toolName && <code data-testid="approval-tool">{view.toolName}</code>}
        </div>
        {view.summary && <div className="ka-summary">{view.summary}</div>}
        {view.command && <pre className="ka-command">$ {view.command}</pre>}
        {view.path && <div className="ka-path">{view.path}</div>}
        {view.files.length > 0 && (
          <ul className="ka-files">
            {view.files.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
        )}
      </div>
      <div className="ka-actions">
        <label className="ka-scope">
          <span>{t('scope')}</span>
          <select value={scope} disabled={sending} onChange={(e) => setScope(e.target.value as DecisionScope)}>
            {SCOPES.map(([value, key]) => (
              <option key={value} value={value}>
                {t(key)}
              </option>
            ))}
          </select>
        </label>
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

/** Every pending approval of the session, oldest first, as it was received. */
export function ApprovalCards({ sessionId }: { sessionId: string }) {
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
        <ApprovalCard key={a.id} approval={a} now={now} />
      ))}
    </div>
  );
}
