// Live entries of a running turn, built from "session-event". The list is kept outside React and
// mutated in place: structural changes raise one version counter, while text deltas only append
// to a buffer whose own subscribers (the one block that shows it) redraw.
import { readFailure, type Failure } from '../bridge/failure';
import type { SessionEvent, TokenUsage } from '../bridge/sessionEvent';
import { translate } from '../i18n';
import { jsonText } from './timeline';

/** The events that end a turn. */
const TURN_ENDS = new Set(['turn_completed', 'turn_failed', 'interrupted_session_detected']);

export class TextBuffer {
  text = '';
  private subs = new Set<() => void>();
  append(text: string): void {
    if (!text) return;
    this.text += text;
    for (const s of this.subs) s();
  }
  /** Cuts the text back to its first `length` characters. */
  truncate(length: number): void {
    if (length >= this.text.length) return;
    this.text = this.text.slice(0, Math.max(0, length));
    for (const s of this.subs) s();
  }
  subscribe = (cb: () => void): (() => void) => {
    this.subs.add(cb);
    return () => this.subs.delete(cb);
  };
  snapshot = (): string => this.text;
}

let keyCounter = 0;
/** Keys shared by the whole interface: "<kind>-<n>". */
export function newLiveKey(kind: string): string {
  keyCounter += 1;
  return `${kind}-${keyCounter}`;
}

export type Usage = { input_tokens: number; output_tokens: number };

export type LiveEntry =
  | { kind: 'thinking'; key: string; itemId: string | null; startedAtMs: number; buffer: TextBuffer; completed: boolean; durationMs?: number; truncated: boolean }
  | { kind: 'answer'; key: string; buffer: TextBuffer }
  | {
      kind: 'tool';
      key: string;
      callId: string | null;
      name: string;
      args: string;
      status: 'running' | 'ok' | 'failed';
      error?: string;
      output?: string;
      failure?: Failure | null;
    }
  | {
      kind: 'task';
      key: string;
      taskId: string;
      title: string;
      agentId: string | null;
      status: 'running' | 'completed' | 'failed';
      startedAtMs: number;
      completedAtMs?: number;
      buffer: TextBuffer;
      error?: string;
      usage?: Usage;
    };

export type Notice =
  | { kind: 'reconnecting'; message: string; attempt: number; max: number }
  | { kind: 'interrupted'; turnId?: string }
  | { kind: 'lostWithApp' }
  | { kind: 'waiting'; waitingFor: string }
  | { kind: 'error'; message: string; failure?: Failure | null; turnId?: string };

export type TurnStatus = 'idle' | 'sent' | 'active';
export type RoutedModel = { providerId: string | null; modelId: string | null };
export interface ReviewerEntry {
  key: string;
  taskId: string;
  action: string;
  feedback: string | null;
}

/** What the controller asks of its surroundings. */
export interface LiveEffects {
  /** Refreshes the latest page; resolves to whether the stored items came in. */
  refreshLatest(): Promise<boolean>;
  refetch(what: 'pending-approvals' | 'team-snapshot' | 'context-info'): void;
  /** Takes the next queued follow-up of the session and sends it. */
  sendNextFollowUp(): void;
  /** The turn ended and the stored items are in. */
  turnEnded?(): void;
  /** A message of this page is on its way to the session: the turn it starts is seen from its start. */
  sentHere?(): boolean;
  /** Runs `fn` after `ms`; answers the cancel. */
  later?(fn: () => void, ms: number): () => void;
  now(): number;
}

/**
 * How often the stored items of a turn joined after it began are read again while it runs: its
 * beginning is only in the store, so the store shows the whole of it rather than the page's
 * half from the moment it tuned in.
 */
export const JOINED_REFRESH_MS = 700;

/** Event kinds that add to what a turn shows (its answer, thinking, tools and tasks). */
const CONTENT_EVENTS = new Set([
  'thinking_started',
  'thinking_delta',
  'thinking_completed',
  'text_delta',
  'tool_call',
  'tool_result',
  'task_started',
  'agent_message',
  'task_completed',
  'task_failed',
]);

const str = (v: string | null | undefined): string | null => (v ? v : null);

function usageOf(u: TokenUsage | null | undefined): Usage | undefined {
  return u ? { input_tokens: u.input_tokens, output_tokens: u.output_tokens } : undefined;
}

/** The text of an agent message's content: the content itself or its "text" member. */
function messageText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (content && typeof content === 'object' && typeof (content as { text?: unknown }).text === 'string') {
    return (content as { text: string }).text;
  }
  return '';
}

export class LiveController {
  entries: LiveEntry[] = [];
  version = 0;
  status: TurnStatus = 'idle';
  busy = false;
  notice: Notice | null = null;
  currentModel: RoutedModel | null = null;
  turnModels: Record<string, RoutedModel> = {};
  liveUsage: Record<string, { input: number; output: number }> = {};
  reviewers: ReviewerEntry[] = [];
  /**
   * Length of the live answer when the current model call began: a retried attempt streams its
   * text again from there.
   */
  private answerMark = 0;
  /**
   * The turn the live entries belong to. A stopped turn sends no end event, so its entries are
   * still here when the next turn starts; they must not become the head of that turn.
   */
  private liveTurn: string | null = null;
  /** The live turn's end is being handled: its stored items are on their way. */
  private ending = false;
  /**
   * The live turn was seen from its start (its start event came, or this page sent its message):
   * its entries hold all of it, and its stored items give way to them until it ends. A turn joined
   * later (the session opened, the page reloaded while it ran) is shown from the store instead.
   */
  private seenFromStart = false;
  /**
   * The live turn's stored items could not be read at its end (`ended`: its end event came; else
   * only its call settled, which a Kestrune gone away does too): its entries stay until they are.
   */
  private unread: { notice: Notice | null; ended: boolean } | null = null;
  private cancelPoll: (() => void) | null = null;
  /** Kestrune went away under the live turn: its entries stay until the page is opened again. */
  private lostWithApp = false;
  /** Raised on every change of anything above except buffer text. */
  revision = 0;
  private listeners = new Set<() => void>();

  constructor(
    readonly sessionId: string,
    private effects: LiveEffects,
  ) {}

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getRevision = (): number => this.revision;

  /**
   * The turn whose stored items the live entries stand for, so the timeline leaves them out: a
   * streamed answer is shown once, never as a stored half above its live whole.
   */
  get shownLiveTurn(): string | null {
    return this.liveTurn !== null && this.seenFromStart ? this.liveTurn : null;
  }

  /** A turn joined after it began runs: its stored items that are still being written are its live part. */
  get storeIsLive(): boolean {
    return this.liveTurn !== null && !this.seenFromStart && !this.lostWithApp && !this.ending;
  }

  private changed(structural = false): void {
    if (structural) this.version += 1;
    this.revision += 1;
    for (const l of this.listeners) l();
  }

  private setActive(): void {
    this.status = 'active';
  }

  // A retry or a wait for a free slot is over once the model is called again.
  private clearReconnecting(): void {
    if (this.notice?.kind === 'reconnecting' || this.notice?.kind === 'waiting') this.notice = null;
  }

  private latest<K extends LiveEntry['kind']>(kind: K, test: (e: Extract<LiveEntry, { kind: K }>) => boolean): Extract<LiveEntry, { kind: K }> | undefined {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const e = this.entries[i];
      if (e.kind === kind && test(e as Extract<LiveEntry, { kind: K }>)) return e as Extract<LiveEntry, { kind: K }>;
    }
    return undefined;
  }

  /** Session change: everything back to the start. */
  reset(): void {
    this.liveUsage = {};
    this.turnModels = {};
    this.currentModel = null;
    this.reviewers = [];
    this.clearLive();
  }

  /** Thread change or fork: drops the live part of the turn. */
  clearLive(): void {
    this.lostWithApp = false;
    this.liveTurn = null;
    this.ending = false;
    this.unread = null;
    this.stopPolling();
    this.entries = [];
    this.answerMark = 0;
    this.busy = false;
    this.status = 'idle';
    this.notice = null;
    this.changed(true);
  }

  markSent(): void {
    this.lostWithApp = false;
    this.status = 'sent';
    this.busy = true;
    this.changed();
  }

  /** A failed send or a stop: the turn is over as far as this view is concerned. */
  markSettled(): void {
    this.status = 'idle';
    this.busy = false;
    this.changed();
  }

  /**
   * Kestrune went away under the running turn (quit or crash): the live entries stay as they are,
   * with one line saying so; nothing is fetched, since nothing can be until Kestrune is back.
   */
  markLostWithApp(): void {
    this.stopPolling();
    this.lostWithApp = true;
    this.status = 'idle';
    this.busy = false;
    this.notice = { kind: 'lostWithApp' };
    this.changed(true);
  }

  clearNotice(): void {
    this.notice = null;
    this.changed();
  }

  /**
   * The page lost its connection to Kestrune. A turn that was still running is cut off as far as
   * this page can tell: what it streamed stays, with the line saying Kestrune stopped. Should the
   * connection come back with the turn still running, its next event takes the line away.
   */
  connectionLost(): void {
    if (this.lostWithApp || this.unread?.ended === true) return;
    const running = this.unread !== null || this.liveTurn !== null || this.busy || this.status !== 'idle' || this.entries.length > 0;
    if (running) this.markLostWithApp();
  }

  /**
   * The stored items came in after a turn's end had to leave its entries (its refresh failed):
   * they take the entries' place now.
   */
  storedArrived(): void {
    if (this.unread === null || this.lostWithApp) return;
    const { notice } = this.unread;
    this.endTurn(notice);
  }

  /** The text streamed so far into the live answer. */
  private answerLength(): number {
    return this.latest('answer', () => true)?.buffer.text.length ?? 0;
  }

  /** A retried attempt: its earlier text goes, so the new stream does not show it twice. */
  private dropAttemptText(): void {
    const entry = this.latest('answer', () => true);
    if (!entry) return;
    entry.buffer.truncate(this.answerMark);
    if (entry.buffer.text === '') {
      this.entries = this.entries.filter((x) => x !== entry);
      this.version += 1;
    }
  }

  /**
   * An event of a turn other than the one the live entries show: that turn ended without an end
   * event (a stop), and what it left goes before the new turn draws anything.
   */
  private followTurn(turnId: string | null, startEvent: boolean): void {
    if (turnId === null || turnId === this.liveTurn) return;
    const stale = this.liveTurn !== null || this.unread !== null;
    this.liveTurn = turnId;
    this.ending = false;
    this.unread = null;
    this.stopPolling();
    this.seenFromStart = startEvent || this.status === 'sent' || this.effects.sentHere?.() === true;
    if (!stale) return;
    this.entries = [];
    this.answerMark = 0;
    this.notice = null;
    this.currentModel = null;
    this.version += 1;
  }

  /**
   * The turn's `send_message` call has settled. A stopped turn ends with no turn-end event, so
   * its live entries (the answer so far, with its cursor) are replaced here by the stored items,
   * which hold the answer marked as stopped. A turn whose end event came is left to that event.
   */
  async callSettled(): Promise<void> {
    if (this.lostWithApp || this.ending || this.unread !== null || (this.entries.length === 0 && this.currentModel === null)) return;
    if ((await this.storedAfterEnd(this.notice, false)) && !this.lostWithApp) this.endTurn(this.notice);
  }

  /**
   * The end of the live turn: its stored items are fetched. False when another turn began
   * meanwhile, whose entries then stay, and when the stored items could not be read: nothing
   * streamed is dropped before its stored copy is on screen (the turn settles with `notice` once
   * they arrive, or stays as it is when Kestrune has gone away).
   */
  private async storedAfterEnd(notice: Notice | null, ended = true): Promise<boolean> {
    const turn = this.liveTurn;
    this.ending = true;
    this.stopPolling();
    const stored = await this.effects.refreshLatest();
    if (this.liveTurn !== turn || !this.ending) return false;
    if (stored) return true;
    this.ending = false;
    this.unread = { notice, ended };
    this.status = 'idle';
    this.busy = false;
    if (!this.lostWithApp) this.notice = notice;
    this.changed(true);
    return false;
  }

  private stopPolling(): void {
    this.cancelPoll?.();
    this.cancelPoll = null;
  }

  /** A joined turn moved on: its stored items are read again, at most every JOINED_REFRESH_MS. */
  private pollStore(): void {
    if (this.cancelPoll) return;
    const later = this.effects.later ?? ((fn: () => void, ms: number) => {
      const id = setTimeout(fn, ms);
      return () => clearTimeout(id);
    });
    this.cancelPoll = later(() => {
      this.cancelPoll = null;
      if (this.storeIsLive) void this.effects.refreshLatest();
    }, JOINED_REFRESH_MS);
  }

  async handle(e: SessionEvent): Promise<void> {
    if (e.session_id !== this.sessionId) return;
    const fx = this.effects;
    const turnId = 'turn_id' in e && typeof e.turn_id === 'string' && e.turn_id !== '' ? e.turn_id : null;
    if (turnId) this.followTurn(turnId, e.type === 'turn_started');
    // The turn goes on: Kestrune was only out of reach for a moment.
    if (this.lostWithApp && turnId !== null && turnId === this.liveTurn && !TURN_ENDS.has(e.type)) {
      this.lostWithApp = false;
      this.notice = null;
      this.changed(true);
    }
    if (this.storeIsLive && CONTENT_EVENTS.has(e.type)) {
      // A joined turn: its parts are read from the store, where its beginning is too.
      if (e.type === 'task_started' || e.type === 'task_completed' || e.type === 'task_failed') fx.refetch('team-snapshot');
      if (e.type !== 'thinking_delta' && e.type !== 'agent_message' && e.type !== 'tool_result' && e.type !== 'task_completed' && e.type !== 'task_failed') this.setActive();
      this.pollStore();
      this.changed();
      return;
    }
    switch (e.type) {
      case 'model_call_started': {
        this.answerMark = this.answerLength();
        this.setActive();
        this.clearReconnecting();
        const merge = (prev: RoutedModel | null | undefined): RoutedModel => ({
          providerId: str(e.provider_id) ?? prev?.providerId ?? null,
          modelId: str(e.model_id) ?? prev?.modelId ?? null,
        });
        this.currentModel = merge(this.currentModel);
        const turn = str(e.turn_id);
        if (turn) this.turnModels = { ...this.turnModels, [turn]: merge(this.turnModels[turn]) };
        this.changed();
        return;
      }
      case 'model_call_completed':
        this.setActive();
        this.clearReconnecting();
        this.changed();
        return;
      case 'thinking_started':
        this.setActive();
        this.clearReconnecting();
        this.entries.push({
          kind: 'thinking',
          key: newLiveKey('thinking'),
          itemId: str(e.item_id),
          startedAtMs: e.started_at_ms ?? fx.now(),
          buffer: new TextBuffer(),
          completed: false,
          truncated: false,
        });
        this.changed(true);
        return;
      case 'thinking_delta': {
        const id = str(e.item_id);
        const entry = this.latest('thinking', (t) => !t.completed && (id === null || t.itemId === id));
        entry?.buffer.append(e.text ?? '');
        return;
      }
      case 'thinking_completed': {
        const id = str(e.item_id);
        const entry = this.latest('thinking', (t) => !t.completed && (id === null || t.itemId === id));
        if (entry) {
          entry.completed = true;
          entry.durationMs = e.duration_ms ?? fx.now() - entry.startedAtMs;
          entry.truncated = e.truncated === true;
        }
        this.changed(true);
        return;
      }
      case 'text_delta': {
        const wasActive = this.status === 'active' && this.notice?.kind !== 'reconnecting';
        this.setActive();
        this.clearReconnecting();
        let entry = this.latest('answer', () => true);
        const created = !entry;
        if (!entry) {
          entry = { kind: 'answer', key: newLiveKey('answer'), buffer: new TextBuffer() };
          this.entries.push(entry);
        }
        entry.buffer.append(e.text ?? '');
        // Only the answer block redraws per delta; the view hears of it only when something
        // else changed.
        if (created || !wasActive) this.changed(created);
        return;
      }
      case 'tool_call':
        this.setActive();
        this.entries.push({
          kind: 'tool',
          key: newLiveKey('tool'),
          callId: str(e.tool_call_id),
          name: str(e.tool_name) ?? 'tool',
          args: e.arguments === undefined || e.arguments === null ? '' : jsonText(e.arguments),
          status: 'running',
        });
        this.changed(true);
        return;
      case 'tool_result': {
        const id = str(e.tool_call_id);
        const entry = this.latest('tool', (t) => t.status === 'running' && (id === null || t.callId === id));
        if (entry) {
          entry.status = e.is_error === true ? 'failed' : 'ok';
          entry.output = e.result === undefined || e.result === null ? undefined : jsonText(e.result);
          entry.failure = readFailure(e.failure);
        }
        this.changed(true);
        return;
      }
      case 'approval_requested':
        this.setActive();
        fx.refetch('pending-approvals');
        this.changed();
        return;
      case 'task_started':
        this.setActive();
        fx.refetch('team-snapshot');
        this.entries.push({
          kind: 'task',
          key: newLiveKey('task'),
          taskId: str(e.task_id) ?? newLiveKey('task'),
          title: str(e.title) ?? translate('subagentTask'),
          agentId: str(e.assignee_agent_id),
          status: 'running',
          startedAtMs: fx.now(),
          buffer: new TextBuffer(),
        });
        this.changed(true);
        return;
      case 'agent_message': {
        const id = str(e.task_id);
        const entry = this.latest('task', (t) => t.status === 'running' && (id === null || t.taskId === id));
        entry?.buffer.append(messageText(e.content));
        return;
      }
      case 'task_completed':
      case 'task_failed': {
        fx.refetch('team-snapshot');
        const id = str(e.task_id);
        const entry = this.latest('task', (t) => id === null || t.taskId === id);
        if (entry) {
          entry.completedAtMs = fx.now();
          if (e.type === 'task_completed') {
            entry.status = 'completed';
            entry.usage = usageOf(e.usage);
          } else {
            entry.status = 'failed';
            entry.error = str(e.error) ?? undefined;
          }
        }
        this.changed(true);
        return;
      }
      case 'task_review':
        fx.refetch('team-snapshot');
        this.reviewers = [
          ...this.reviewers,
          {
            key: newLiveKey('review'),
            taskId: e.task_id ?? '',
            action: e.action ?? '',
            feedback: e.feedback ?? null,
          },
        ];
        this.changed(true);
        return;
      case 'turn_retrying':
        this.busy = true;
        this.dropAttemptText();
        this.notice = {
          kind: 'reconnecting',
          message: e.error ?? '',
          attempt: e.attempt ?? 1,
          max: e.max_attempts ?? 5,
        };
        this.changed();
        return;
      case 'turn_waiting':
        this.busy = true;
        this.notice = { kind: 'waiting', waitingFor: e.waiting_for ?? '' };
        this.changed();
        return;
      case 'turn_completed': {
        const turn = str(e.turn_id);
        const usage = usageOf(e.usage);
        if (turn && usage) this.liveUsage = { ...this.liveUsage, [turn]: { input: usage.input_tokens, output: usage.output_tokens } };
        if (await this.storedAfterEnd(null)) this.endTurn(null);
        fx.turnEnded?.();
        fx.refetch('context-info');
        fx.refetch('team-snapshot');
        fx.sendNextFollowUp();
        return;
      }
      case 'turn_failed': {
        const failure = readFailure(e.failure);
        // Kestrune is quitting under the turn, which the next start settles: what streamed stays
        // as it is, with the line saying Kestrune stopped (the store holds only its last flush).
        if (failure?.code === 'turn_interrupted_by_exit') {
          if (this.liveTurn === null || this.liveTurn === turnId) this.markLostWithApp();
          return;
        }
        // A stopped turn ends as a cancellation: its stored answer says "Stopped"; no error box.
        const notice: Notice | null =
          failure?.code === 'turn_cancelled' ? null : { kind: 'error', message: e.error ?? '', failure, turnId: str(e.turn_id) ?? undefined };
        if (await this.storedAfterEnd(notice)) this.endTurn(notice);
        fx.turnEnded?.();
        return;
      }
      case 'interrupted_session_detected': {
        const notice: Notice = { kind: 'interrupted', turnId: str(e.turn_id) ?? undefined };
        if (await this.storedAfterEnd(notice)) this.endTurn(notice);
        fx.turnEnded?.();
        return;
      }
      default:
        return;
    }
  }

  private endTurn(notice: Notice | null): void {
    this.lostWithApp = false;
    this.liveTurn = null;
    this.ending = false;
    this.unread = null;
    this.stopPolling();
    this.entries = [];
    this.answerMark = 0;
    this.status = 'idle';
    this.busy = false;
    this.notice = notice;
    this.currentModel = null;
    this.changed(true);
  }
}
