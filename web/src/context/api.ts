// The context calls: a thread's context figures and its compaction.
import { invoke } from '../bridge';

export const contextApi = {
  getContextInfo: (threadId: string) => invoke('get_context_info', { threadId }),
  compactContext: (sessionId: string, threadId: string) => invoke('compact_context', { sessionId, threadId }),
};
