// What the session view hands its composer: the shown thread and the operations the send action
// needs from the view.
import type { Failure } from '../bridge';

export interface SessionViewControls {
  sessionId: string;
  threadId: string | null;
  offline: boolean;
  /** Busy flag, status "sent", notice cleared, stick-to-bottom set. */
  markSent(): void;
  /**
   * Busy flag cleared, status "idle"; with a message, the error notice (of `turnId` when known),
   * told from `failure` when the native side said what failed.
   */
  markFailed(message: string | null, turnId?: string, failure?: Failure | null): void;
  /** Reads the latest page again; true when its items came in. */
  refreshLatest(): Promise<boolean>;
  fork(itemId: string): Promise<void>;
}
