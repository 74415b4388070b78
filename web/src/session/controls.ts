// What the session view hands its composer: the shown thread and the operations the send action
// needs from the view.
export interface SessionViewControls {
  sessionId: string;
  threadId: string | null;
  offline: boolean;
  /** Busy flag, status "sent", notice cleared, stick-to-bottom set. */
  markSent(): void;
  /** Busy flag cleared, status "idle"; with a message, the error notice (of `turnId` when known). */
  markFailed(message: string | null, turnId?: string): void;
  /** Reads the latest page again; true when its items came in. */
  refreshLatest(): Promise<boolean>;
  fork(itemId: string): Promise<void>;
}
