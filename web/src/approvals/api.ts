// The approval calls: a session's pending approvals and a decision on one.
import { invoke } from '../bridge';
import type { DecisionArgs } from './logic';

export const approvalsApi = {
  listPendingApprovals: (sessionId: string) => invoke('list_pending_approvals', { sessionId }),
  decideApproval: (args: DecisionArgs) => invoke('decide_approval', { ...args }),
};
