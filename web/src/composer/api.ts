// The composer's calls: sending a message, stopping a turn, ingesting attached files and the
// workspace look-ups of mentions. Each sends exactly its argument object; failures reject with
// the command's error string.
import { invoke } from '../bridge';
import type { SendMessageInput } from './logic';

export const composerApi = {
  /** Resolves when the turn has ended. */
  sendMessage: (input: SendMessageInput) => invoke('send_message', { input }),
  interruptSession: (sessionId: string) => invoke('interrupt_session', { sessionId }),
  /** Without a session the file is stored for no workspace (a capability probe's sample). */
  ingestArtifact: (input: { path: string; session_id?: string }) => invoke('ingest_artifact', { input }),
  searchFiles: (rootPath: string, query: string, maxResults: number) => invoke('search_files', { rootPath, query, maxResults }),
  extractSymbols: (path: string) => invoke('extract_symbols', { path }),
};
