// The turn registry: which sessions have a running turn, the follow-up messages waiting for the
// end of a turn, and the message just sent to a session until its stored copy arrives. Shared by
// the session list, the frame's event watcher, the welcome page and the session view; never
// persisted.
import { create } from 'zustand';
import type { Failure } from '../bridge';

/** A copy of `map` without the entry of `sessionId`. */
function without<T>(map: Record<string, T>, sessionId: string): Record<string, T> {
  const next = { ...map };
  delete next[sessionId];
  return next;
}

export interface RunningTurn {
  turnId: string;
  title: string;
  startedAt: number;
}

export interface FollowUp {
  id: string;
  sessionId: string;
  content: string;
  modelId: string | null;
}

/**
 * A message on its way into a session: shown in the timeline at once, until the stored user item
 * after `afterOrdinal` replaces it. A send that never reached a turn leaves `failure` set, and the
 * session's composer takes the text back.
 */
export interface PendingMessage {
  sessionId: string;
  content: string;
  /** The labels of the attachments sent with it. */
  attachments: string[];
  sentAt: number;
  /** The highest ordinal the thread had when it was sent (0 for a new session). */
  afterOrdinal: number;
  failure?: string;
  /** What failed, as the native side said it beside `failure`. */
  failed?: Failure | null;
  /**
   * Kestrune went away (quit or crashed) while the message's turn ran: the message stays shown
   * as sent, with what was answered so far, until the page is opened again.
   */
  interrupted?: boolean;
}

export interface TurnRegistryState {
  runningTurns: Record<string, RunningTurn>;
  followUpQueue: FollowUp[];
  /** At most one per session: a session takes one message at a time. */
  pendingMessages: Record<string, PendingMessage>;
  addPending(message: PendingMessage): void;
  /** The send failed before its turn began: the message waits to go back to the composer. */
  failPending(sessionId: string, failure: string, failed?: Failure | null): void;
  /** No change when the session has none. */
  dropPending(sessionId: string): void;
  /** The turn of the pending message was cut off by Kestrune's exit; no change when there is none. */
  interruptPending(sessionId: string): void;
  addRunning(sessionId: string, entry: RunningTurn): void;
  /** No change when the session is not running. */
  removeRunning(sessionId: string): void;
  /** Appends the entry with a new id and returns that id. */
  enqueue(entry: Omit<FollowUp, 'id'>): string;
  /** Removes and returns the oldest follow-up of the session. */
  dequeue(sessionId: string): FollowUp | undefined;
  removeQueued(id: string): void;
  updateQueued(id: string, content: string): void;
  // Short names used by the other screens.
  markRunning(sessionId: string, turnId?: string): void;
  clearRunning(sessionId: string): void;
  queueFollowUp(sessionId: string, message: { content: string; modelId?: string | null }): string;
  takeFollowUp(sessionId: string): FollowUp | undefined;
}

function newQueueId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `fu-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export const useTurnRegistry = create<TurnRegistryState>()((set, get) => ({
  runningTurns: {},
  followUpQueue: [],
  pendingMessages: {},
  addPending(message) {
    set((s) => ({ pendingMessages: { ...s.pendingMessages, [message.sessionId]: message } }));
  },
  failPending(sessionId, failure, failed = null) {
    const found = get().pendingMessages[sessionId];
    if (!found) return;
    set((s) => ({ pendingMessages: { ...s.pendingMessages, [sessionId]: { ...found, failure, failed } } }));
  },
  interruptPending(sessionId) {
    const found = get().pendingMessages[sessionId];
    if (!found) return;
    set((s) => ({ pendingMessages: { ...s.pendingMessages, [sessionId]: { ...found, interrupted: true } } }));
  },
  dropPending(sessionId) {
    if (sessionId in get().pendingMessages) set((s) => ({ pendingMessages: without(s.pendingMessages, sessionId) }));
  },
  addRunning(sessionId, entry) {
    set((s) => ({ runningTurns: { ...s.runningTurns, [sessionId]: entry } }));
  },
  removeRunning(sessionId) {
    if (sessionId in get().runningTurns) set((s) => ({ runningTurns: without(s.runningTurns, sessionId) }));
  },
  enqueue(entry) {
    const id = newQueueId();
    set((s) => ({ followUpQueue: [...s.followUpQueue, { ...entry, id }] }));
    return id;
  },
  dequeue(sessionId) {
    const found = get().followUpQueue.find((f) => f.sessionId === sessionId);
    if (!found) return undefined;
    set((s) => ({ followUpQueue: s.followUpQueue.filter((f) => f.id !== found.id) }));
    return found;
  },
  removeQueued(id) {
    set((s) => ({ followUpQueue: s.followUpQueue.filter((f) => f.id !== id) }));
  },
  updateQueued(id, content) {
    set((s) => ({ followUpQueue: s.followUpQueue.map((f) => (f.id === id ? { ...f, content } : f)) }));
  },
  markRunning(sessionId, turnId = '') {
    get().addRunning(sessionId, { turnId, title: '', startedAt: Date.now() });
  },
  clearRunning(sessionId) {
    get().removeRunning(sessionId);
  },
  queueFollowUp(sessionId, message) {
    return get().enqueue({ sessionId, content: message.content, modelId: message.modelId ?? null });
  },
  takeFollowUp(sessionId) {
    return get().dequeue(sessionId);
  },
}));

/** Whether the session has a running turn (for use outside React). */
export function isSessionRunning(sessionId: string): boolean {
  return sessionId in useTurnRegistry.getState().runningTurns;
}

/** Hook: whether the session has a running turn. */
export function useSessionRunning(sessionId: string | null | undefined): boolean {
  return useTurnRegistry((s) => (sessionId ? sessionId in s.runningTurns : false));
}
