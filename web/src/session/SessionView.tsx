// The session view: one thread of the active session as a timeline of stored items (paged from
// the newest end, older pages on scrolling up), the live entries of a running turn built from
// "session-event", and the composer, approval cards, team-task and reviewer cards around them.
// Only the visible rows are in the page (virtualised); a streaming turn redraws only its block.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useSessionEvents } from '../lib/useSubscription';
import { useLanguage, getLanguage } from '../i18n';
import { getUiStore, useUi } from '../state/store';
import { LiveController, type LiveEntry, type Notice, type ReviewerEntry } from './live';
import type { TeamSnapshot, TeamTask } from '../bridge/records';
import { sessionApi } from './api';
import { useSessionRecord } from './queries';
import { useTurnRegistry } from './turnRegistry';
import {
  buildEntries,
  mergePages,
  routedModelLabel,
  turnTails,
  type ItemRecord,
  type TimelineEntry,
  type TranscriptView,
} from './timeline';
import {
  ErrorRow,
  ItemEntry,
  LiveAnswer,
  LiveTaskBody,
  LiveThinking,
  Spinner,
  SubtaskBlock,
  ToolGroupView,
  ToolRowView,
  WorkingRow,
  type TurnInfo,
} from './TimelineRows';
import { SessionComposer, SessionApprovals } from './SessionComposer';
import { useCatalogueNames } from './catalogueNames';
import './session.css';

const PAGE = 100;
const NEAR_BOTTOM_PX = 48;
const OLDER_PAGE_PX = 80;
const JUMP_BUTTON_PX = 120;
const FINISHED_TASK = new Set(['completed', 'failed', 'cancelled', 'skipped']);

function tasksOf(snapshot: TeamSnapshot | undefined): TeamTask[] {
  if (Array.isArray(snapshot)) return snapshot;
  const tasks = snapshot?.tasks;
  return Array.isArray(tasks) ? tasks : [];
}

function useOnline(): boolean {
  const [online, setOnline] = useState(() => (typeof navigator === 'undefined' ? true : navigator.onLine));
  useEffect(() => {
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener('online', on);
    window.addEventListener('offline', off);
    return () => {
      window.removeEventListener('online', on);
      window.removeEventListener('offline', off);
    };
  }, []);
  return online;
}

/** The operations the composer's send action needs from the view. */
export interface SessionViewControls {
  sessionId: string;
  threadId: string | null;
  offline: boolean;
  /** Busy flag, status "sent", notice cleared, stick-to-bottom set. */
  markSent(): void;
  /** Busy flag cleared, status "idle"; with a message, the error notice. */
  markFailed(message: string | null): void;
  refreshLatest(): Promise<void>;
  fork(itemId: string): Promise<void>;
}

type Row =
  | { key: string; type: 'loading-earlier' }
  | { key: string; type: 'status-loading' }
  | { key: string; type: 'warning'; text: string }
  | { key: string; type: 'entry'; entry: TimelineEntry }
  | { key: string; type: 'tasks'; tasks: TeamTask[] }
  | { key: string; type: 'reviewer'; review: ReviewerEntry }
  | { key: string; type: 'live' }
  | { key: string; type: 'approvals' };

export function SessionView({ sessionId }: { sessionId: string }) {
  const { t } = useLanguage();
  const client = useQueryClient();
  const online = useOnline();
  const view = useUi((s) => s.transcriptView);
  const record = useSessionRecord(sessionId);
  const [forkTarget, setForkTarget] = useState<{ sessionId: string; threadId: string } | null>(null);
  const threadId = forkTarget?.sessionId === sessionId ? forkTarget.threadId : (record.data?.root_thread_id ?? null);
  const threadRef = useRef(threadId);
  threadRef.current = threadId;

  const [latest, setLatest] = useState<ItemRecord[]>([]);
  const [older, setOlder] = useState<ItemRecord[]>([]);
  const [reachedStart, setReachedStart] = useState(false);
  const [firstLoad, setFirstLoad] = useState(true);
  const [loadError, setLoadError] = useState(false);
  const [olderLoading, setOlderLoading] = useState(false);
  const [jumpShown, setJumpShown] = useState(false);
  const stickRef = useRef(true);
  const jumpingRef = useRef(false);
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const anchorRef = useRef<{ height: number; top: number } | null>(null);
  const loadingOlder = useRef(false);

  const followUpRef = useRef<(() => void) | null>(null);

  const refreshLatest = useCallback(async () => {
    const thread = threadRef.current;
    if (!thread) return;
    try {
      const page = await sessionApi.latestItems(thread, PAGE);
      if (threadRef.current !== thread) return;
      setLatest(page);
      const lowest = page.length ? Math.min(...page.map((i) => i.ordinal)) : Infinity;
      setOlder((prev) => prev.filter((i) => i.ordinal < lowest));
      setLoadError(false);
    } catch {
      if (threadRef.current === thread) setLoadError(true);
    }
  }, []);

  const controller = useMemo(
    () =>
      new LiveController(sessionId, {
        refreshLatest: () => refreshLatest(),
        refetch: (what) => {
          const thread = threadRef.current;
          if (what === 'pending-approvals') void client.invalidateQueries({ queryKey: ['pending-approvals', sessionId] });
          else if (what === 'team-snapshot') void client.invalidateQueries({ queryKey: ['team-snapshot'] });
          else if (thread) void client.invalidateQueries({ queryKey: [what, thread] });
        },
        sendNextFollowUp: () => followUpRef.current?.(),
        now: () => Date.now(),
      }),
    [sessionId, client, refreshLatest],
  );
  const revision = useSyncExternalStore(controller.subscribe, controller.getRevision);
  void revision;

  // Session change: a new controller is a clean start.
  useEffect(() => () => controller.reset(), [controller]);

  // Thread change: first page of the shown thread.
  useEffect(() => {
    setLatest([]);
    setOlder([]);
    setReachedStart(false);
    setLoadError(false);
    if (!threadId) {
      controller.clearLive();
      return;
    }
    setFirstLoad(true);
    let dropped = false;
    sessionApi
      .latestItems(threadId, PAGE)
      .then((page) => {
        if (dropped) return;
        setLatest(page);
        setReachedStart(page.length < PAGE);
        stickRef.current = true;
      })
      .catch(() => !dropped && setLoadError(true))
      .finally(() => !dropped && setFirstLoad(false));
    return () => {
      dropped = true;
    };
  }, [threadId, controller]);

  // The event listener: attached per shown thread.
  useSessionEvents((event) => void controller.handle(event), [controller, threadId]);

  const items = useMemo(() => mergePages(older, latest), [older, latest]);
  const latestRef = useRef(latest);
  latestRef.current = latest;
  const olderRef = useRef(older);
  olderRef.current = older;
  const entries = useMemo(() => buildEntries(items, view), [items, view]);
  const tails = useMemo(() => turnTails(items), [items]);

  const usages = useQuery({
    queryKey: ['turn-usages', threadId],
    queryFn: () => sessionApi.turnUsages(threadId as string),
    enabled: !!threadId,
  });
  const turnUsage = useMemo(() => {
    const out: Record<string, { input: number; output: number }> = {};
    for (const u of usages.data ?? []) {
      if (typeof u.turn_id === 'string') {
        out[u.turn_id] = {
          input: typeof u.input_tokens === 'number' ? u.input_tokens : 0,
          output: typeof u.output_tokens === 'number' ? u.output_tokens : 0,
        };
      }
    }
    return { ...out, ...controller.liveUsage };
  }, [usages.data, controller.liveUsage]);

  const snapshot = useQuery({
    queryKey: ['team-snapshot'],
    queryFn: sessionApi.teamSnapshot,
    retry: false,
    refetchInterval: (q) =>
      tasksOf(q.state.data).some((task) => task.session_id === sessionId && !FINISHED_TASK.has(task.status ?? '')) ? 3000 : false,
  });
  const teamTasks = useMemo(() => tasksOf(snapshot.data).filter((task) => task.session_id === sessionId), [snapshot.data, sessionId]);

  const retry = useCallback(() => {
    void client.invalidateQueries({ queryKey: ['session', sessionId] });
    void refreshLatest();
    controller.clearNotice();
  }, [client, sessionId, refreshLatest, controller]);

  const fork = useCallback(
    async (itemId: string) => {
      const thread = threadRef.current;
      try {
        if (!thread) throw new Error('no thread');
        const created = await sessionApi.forkSession(sessionId, thread, itemId);
        controller.clearLive();
        setForkTarget({ sessionId, threadId: created.id });
      } catch {
        getUiStore().getState().notify('error', 'forkFailed');
      }
    },
    [sessionId, controller],
  );

  const controls = useMemo<SessionViewControls>(
    () => ({
      sessionId,
      threadId,
      offline: !online,
      markSent: () => {
        stickRef.current = true;
        controller.notice = null;
        controller.markSent();
      },
      markFailed: (message) => {
        controller.notice = message !== null ? { kind: 'error', message } : null;
        controller.markSettled();
      },
      refreshLatest,
      fork,
    }),
    [sessionId, threadId, online, controller, refreshLatest, fork],
  );

  // ---- rows ----
  const infoFor = useCallback(
    (item: ItemRecord): TurnInfo => {
      if (!tails.has(item.id)) return NOT_TAIL;
      const turn = item.turn_id ?? '';
      return { isTail: true, usage: turnUsage[turn], model: controller.turnModels[turn] };
    },
    [tails, turnUsage, controller.turnModels],
  );

  const showLoading = (record.isLoading || firstLoad) && items.length === 0 && !!threadId;
  const recordFailed = record.isError || (record.isSuccess && record.data === null);
  const warning = !online ? t('disconnected') : recordFailed || loadError ? t('failed') : null;
  const liveShown =
    controller.entries.length > 0 || controller.currentModel !== null || (controller.status === 'sent' && controller.entries.length === 0) || controller.notice !== null;

  const rows: Row[] = [];
  if (olderLoading) rows.push({ key: 'loading-earlier', type: 'loading-earlier' });
  if (showLoading || (record.isLoading && items.length === 0)) rows.push({ key: 'status-loading', type: 'status-loading' });
  if (warning) rows.push({ key: 'warning', type: 'warning', text: warning });
  for (const entry of entries) rows.push({ key: entry.key, type: 'entry', entry });
  if (teamTasks.length) rows.push({ key: 'tasks', type: 'tasks', tasks: teamTasks });
  for (const review of controller.reviewers) rows.push({ key: review.key, type: 'reviewer', review });
  if (liveShown) rows.push({ key: 'live', type: 'live' });
  rows.push({ key: 'approvals', type: 'approvals' });

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 72,
    getItemKey: (i) => rows[i]?.key ?? i,
    overscan: 6,
  });

  // While the view sticks to the bottom it is scrolled there after every growth; the list's own
  // correction for rows measured above the viewport would only fight that (and read as a scroll
  // away from the bottom), so it applies only while the user reads older content.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = () => !stickRef.current;

  const scrollToBottom = useCallback(() => {
    requestAnimationFrame(() => {
      const el = scrollRef.current;
      if (el && stickRef.current) el.scrollTop = el.scrollHeight;
    });
  }, []);

  const totalSize = virtualizer.getTotalSize();
  useEffect(() => {
    if (stickRef.current) scrollToBottom();
  }, [rows.length, controller.version, totalSize, scrollToBottom]);

  const lastLoadDone = useCallback(() => {
    loadingOlder.current = false;
    setOlderLoading(false);
  }, []);

  // Older page: keep what is on screen where it is by the growth of the scroll height.
  useLayoutEffect(() => {
    const anchor = anchorRef.current;
    const el = scrollRef.current;
    if (!anchor || !el) return;
    anchorRef.current = null;
    el.scrollTop = anchor.top + (el.scrollHeight - anchor.height);
    lastLoadDone();
  }, [older]);

  // Read through refs: a scroll event can come between a page's arrival and the next render.
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const reachedStartRef = useRef(reachedStart);
  reachedStartRef.current = reachedStart;
  const loadOlder = useCallback(async () => {
    const thread = threadRef.current;
    const el = scrollRef.current;
    const shown = itemsRef.current;
    if (!thread || loadingOlder.current || reachedStartRef.current || shown.length === 0 || !el) return;
    loadingOlder.current = true;
    setOlderLoading(true);
    const remembered = { height: el.scrollHeight, top: el.scrollTop };
    try {
      const page = await sessionApi.itemsBefore(thread, shown[0].ordinal, PAGE);
      if (threadRef.current === thread) {
        if (page.length < PAGE) {
          reachedStartRef.current = true;
          setReachedStart(true);
        }
        if (page.length) {
          anchorRef.current = { height: scrollRef.current?.scrollHeight ?? remembered.height, top: scrollRef.current?.scrollTop ?? remembered.top };
          const prev = olderRef.current;
          const known = new Set(prev.map((i) => i.id));
          const next = [...page.filter((i) => !known.has(i.id)), ...prev];
          olderRef.current = next;
          itemsRef.current = mergePages(next, latestRef.current);
          setOlder(next);
        }
      }
    } catch {
      // scrolling to the top again tries again
    } finally {
      // With a page prepended, the loading mark stays until the view is anchored: a scroll
      // event from before that layout must not ask for the next page already.
      if (!anchorRef.current) lastLoadDone();
    }
  }, []);

  const onScroll = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const near = distance < NEAR_BOTTOM_PX;
    // A jump to the latest scrolls smoothly through rows that are measured on the way; it
    // keeps the view stuck to the bottom until it gets there.
    if (jumpingRef.current) {
      if (near) jumpingRef.current = false;
    } else {
      stickRef.current = near;
    }
    setJumpShown(!near && el.scrollHeight > el.clientHeight + JUMP_BUTTON_PX);
    if (el.scrollTop < OLDER_PAGE_PX) void loadOlder();
  }, [loadOlder]);

  const jumpToLatest = () => {
    stickRef.current = true;
    jumpingRef.current = true;
    setJumpShown(false);
    const el = scrollRef.current;
    el?.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  };

  const lastAssistant = useMemo(() => {
    for (let i = items.length - 1; i >= 0; i--) if (items[i].role === 'assistant') return items[i].id;
    return null;
  }, [items]);

  const renderRow = (row: Row): ReactNode => {
    switch (row.type) {
      case 'loading-earlier':
        return (
          <div className="sv-status" data-testid="loading-earlier">
            <Spinner /> {t('loadingEarlier')}
          </div>
        );
      case 'status-loading':
        return (
          <div className="sv-card" data-testid="status-loading">
            <Spinner /> {t('loading')}
          </div>
        );
      case 'warning':
        return (
          <div className="sv-card warning" data-testid="warning-card">
            <span>{row.text}</span>
            <button type="button" onClick={retry}>
              {t('retry')}
            </button>
          </div>
        );
      case 'entry':
        return row.entry.type === 'toolGroup' ? (
          <ToolGroupView rows={row.entry.rows} view={view} />
        ) : (
          <ItemEntry item={row.entry.item} view={view} info={infoFor(row.entry.item)} onRetry={retry} onFork={fork} />
        );
      case 'tasks':
        return <TasksCard tasks={row.tasks} />;
      case 'reviewer':
        return <ReviewerCard review={row.review} />;
      case 'live':
        return (
          <LiveBlock
            controller={controller}
            version={controller.version}
            revision={controller.revision}
            view={view}
            onGrow={scrollToBottom}
            onRetry={retry}
            onFork={lastAssistant ? () => void fork(lastAssistant) : undefined}
          />
        );
      case 'approvals':
        return <SessionApprovals sessionId={sessionId} />;
    }
  };

  const queued = useTurnRegistry((s) => s.followUpQueue.filter((f) => f.sessionId === sessionId).length);

  return (
    <div className="session-view" data-testid="session-view" data-session-id={sessionId} data-thread-id={threadId ?? ''} data-status={controller.status}>
      <div className="sv-scroll" ref={scrollRef} onScroll={onScroll} data-testid="session-scroll">
        <div className="sv-inner" style={{ height: totalSize }}>
          {virtualizer.getVirtualItems().map((v) => {
            const row = rows[v.index];
            if (!row) return null;
            return (
              <div
                key={v.key}
                data-index={v.index}
                ref={virtualizer.measureElement}
                className="sv-row"
                data-row={row.type}
                style={{ transform: `translateY(${v.start}px)` }}
              >
                {renderRow(row)}
              </div>
            );
          })}
        </div>
      </div>
      {jumpShown && (
        <button type="button" className="sv-jump" data-testid="jump-to-latest" onClick={jumpToLatest}>
          ↓ {t('backToBottom')}
        </button>
      )}
      <div className="sv-footer">
        {queued > 0 && <div className="sv-queued">{t('queuedFollowUps', { count: queued })}</div>}
        <SessionComposer
          controls={controls}
          controller={controller}
          recordLoaded={record.isSuccess && record.data !== null}
          followUpRef={followUpRef}
          lastAssistantItemId={lastAssistant}
        />
      </div>
    </div>
  );
}

const NOT_TAIL: TurnInfo = { isTail: false };

function TasksCard({ tasks }: { tasks: TeamTask[] }) {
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

function ReviewerCard({ review }: { review: ReviewerEntry }) {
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

function taskSummary(entry: Extract<LiveEntry, { kind: 'task' }>, t: (k: string, v?: Record<string, string | number>) => string): string | undefined {
  if (entry.completedAtMs === undefined) return undefined;
  const seconds = Math.max(1, Math.floor((entry.completedAtMs - entry.startedAtMs) / 1000));
  let text = `${seconds}s`;
  if (entry.usage) {
    text += ` · ${t('tokensInOut', { input: entry.usage.input_tokens.toLocaleString(getLanguage()), output: entry.usage.output_tokens.toLocaleString(getLanguage()) })}`;
  }
  return text;
}

function noticeView(notice: Notice, t: (k: string, v?: Record<string, string | number>) => string, onRetry: () => void, onFork?: () => void): ReactNode {
  if (notice.kind === 'reconnecting') {
    return (
      <div className="sv-notice" data-testid="notice-reconnecting">
        <Spinner /> {t('reconnectingAttempt', { attempt: notice.attempt, max: notice.max })}
      </div>
    );
  }
  if (notice.kind === 'interrupted') {
    return (
      <div className="sv-notice" data-testid="notice-interrupted">
        {t('responseInterrupted')}
      </div>
    );
  }
  return <ErrorRow message={notice.message} onRetry={onRetry} onFork={onFork} />;
}

// The live part of a turn. Redrawn on structural changes (version/revision); the growing text of
// a block redraws only that block through its buffer subscription.
const LiveBlock = memo(function LiveBlock({
  controller,
  view,
  onGrow,
  onRetry,
  onFork,
}: {
  controller: LiveController;
  version: number;
  revision: number;
  view: TranscriptView;
  onGrow: () => void;
  onRetry: () => void;
  onFork?: () => void;
}) {
  const { t } = useLanguage();
  const names = useCatalogueNames();
  return (
    <div className="sv-live" data-testid="live-block">
      {controller.currentModel && (
        <div className="tl-model live" data-testid="routed-model">
          {routedModelLabel(controller.currentModel, names)}
        </div>
      )}
      {controller.entries.map((entry) => {
        switch (entry.kind) {
          case 'thinking':
            return (
              <LiveThinking
                key={entry.key}
                buffer={entry.buffer}
                startedAtMs={entry.startedAtMs}
                completed={entry.completed}
                durationMs={entry.durationMs}
                truncated={entry.truncated}
                onGrow={onGrow}
              />
            );
          case 'answer':
            return <LiveAnswer key={entry.key} buffer={entry.buffer} onGrow={onGrow} />;
          case 'tool':
            return (
              <ToolRowView
                key={entry.key}
                name={entry.name}
                args={entry.args}
                outcome={entry.status}
                error={entry.error}
                output={entry.output}
              />
            );
          case 'task':
            return (
              <SubtaskBlock
                key={entry.key}
                title={entry.title}
                state={entry.status}
                summary={taskSummary(entry, t)}
                body={<LiveTaskBody buffer={entry.buffer} onGrow={onGrow} />}
                error={entry.error}
                defaultOpen={view === 'verbose'}
              />
            );
        }
      })}
      {controller.status === 'sent' && controller.entries.length === 0 && <WorkingRow />}
      {controller.notice && noticeView(controller.notice, t, onRetry, onFork)}
    </div>
  );
});

/** The "page:session" slot: one view per active session, made anew when the session changes. */
export function SessionPage() {
  const activeSessionId = useUi((s) => s.activeSessionId);
  if (!activeSessionId) return null;
  return <SessionView key={activeSessionId} sessionId={activeSessionId} />;
}
