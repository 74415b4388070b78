// The session view: one thread of the active session as a timeline of stored items (paged from
// the newest end, older pages on scrolling up), the live entries of a running turn built from
// "session-event", and the composer, approval cards, team-task and reviewer cards around them.
// Only the visible rows are in the page (virtualised); a streaming turn redraws only its block.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useVirtualizer } from '@tanstack/react-virtual';
import { ApprovalCards } from '../approvals/ApprovalCards';
import type { TeamSnapshot, TeamTask } from '../bridge/records';
import { useLanguage } from '../i18n';
import { useOnline } from '../lib/useOnline';
import { useSessionEvents } from '../lib/useSubscription';
import { getUiStore, useUi } from '../state/store';
import type { TranscriptView } from '../state/notices';
import { sessionApi } from './api';
import type { SessionViewControls } from './controls';
import { LiveController, type ReviewerEntry } from './live';
import { LiveBlock } from './LiveBlock';
import { useSessionRecord } from './queries';
import { ReviewerCard, TasksCard } from './SessionCards';
import { SessionComposer } from './SessionComposer';
import { itemsOfPages, refreshLatestItems, useThreadItems } from './threadItems';
import { useOlderPages } from './useOlderPages';
import { buildEntries, shownItems, turnTails, type ItemRecord, type TimelineEntry } from './timeline';
import { ItemEntry, PendingMessageRow, Spinner, ToolGroupView, type TurnInfo } from './TimelineRows';
import { useTurnRegistry, type PendingMessage } from '../state/turnRegistry';
import './session.css';

const NEAR_BOTTOM_PX = 48;
const OLDER_PAGE_PX = 80;
const JUMP_BUTTON_PX = 120;
const FINISHED_TASK = new Set(['completed', 'failed', 'cancelled', 'skipped']);

function tasksOf(snapshot: TeamSnapshot | undefined): TeamTask[] {
  if (Array.isArray(snapshot)) return snapshot;
  const tasks = snapshot?.tasks;
  return Array.isArray(tasks) ? tasks : [];
}

type Row =
  | { key: string; type: 'loading-earlier' }
  | { key: string; type: 'status-loading' }
  | { key: string; type: 'warning'; text: string }
  | { key: string; type: 'entry'; entry: TimelineEntry }
  | { key: string; type: 'tasks'; tasks: TeamTask[] }
  | { key: string; type: 'reviewer'; review: ReviewerEntry }
  | { key: string; type: 'pending'; message: PendingMessage }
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

  const pages = useThreadItems(threadId);
  const [refreshFailed, setRefreshFailed] = useState(false);
  const [jumpShown, setJumpShown] = useState(false);
  const stickRef = useRef(true);
  const jumpingRef = useRef(false);
  const scrollRef = useRef<HTMLDivElement | null>(null);

  const followUpRef = useRef<(() => void) | null>(null);

  const refreshLatest = useCallback(async () => {
    const thread = threadRef.current;
    if (!thread) return;
    try {
      await refreshLatestItems(client, thread);
      if (threadRef.current === thread) setRefreshFailed(false);
    } catch {
      if (threadRef.current === thread) setRefreshFailed(true);
    }
  }, [client]);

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
        turnEnded: () => {
          const pending = useTurnRegistry.getState().pendingMessages[sessionId];
          if (pending && pending.failure === undefined) useTurnRegistry.getState().dropPending(sessionId);
        },
        now: () => Date.now(),
      }),
    [sessionId, client, refreshLatest],
  );
  const revision = useSyncExternalStore(controller.subscribe, controller.getRevision);
  void revision;

  // Session change: a new controller is a clean start.
  useEffect(() => () => controller.reset(), [controller]);

  // Thread change: the query loads the first page of the shown thread, and the view sticks to
  // the bottom once it is in.
  useEffect(() => {
    setRefreshFailed(false);
    if (!threadId) controller.clearLive();
  }, [threadId, controller]);
  const firstPageIn = pages.isSuccess && pages.data.pages.length > 0;
  useEffect(() => {
    if (firstPageIn) stickRef.current = true;
  }, [firstPageIn, threadId]);

  // The event listener: attached per shown thread.
  useSessionEvents((event) => void controller.handle(event), [controller, threadId]);

  const held = useMemo(() => itemsOfPages(pages.data), [pages.data]);
  const items = useMemo(() => shownItems(held), [held]);
  const { olderLoading, loadOlder, rememberGeometry } = useOlderPages(pages, held, threadRef, scrollRef);
  const firstLoad = pages.isPending && Boolean(threadId);
  const loadError = (pages.isError && !pages.isFetchingNextPage) || refreshFailed;
  const entries = useMemo(() => buildEntries(items, view), [items, view]);
  const lastOrdinal = held.length ? held[held.length - 1].ordinal : 0;

  // The message on its way stays on screen until its stored copy is among the items. Those come
  // with the refresh at the turn's end: a refresh while the turn runs would also bring the
  // turn's half-written items beside their live copies.
  const pending = useTurnRegistry((s) => s.pendingMessages[sessionId]);
  const sending = pending !== undefined && pending.failure === undefined;
  const pendingStored = sending && items.some((i) => i.role === 'user' && i.kind === 'message' && i.ordinal > pending.afterOrdinal);
  useEffect(() => {
    if (pendingStored) useTurnRegistry.getState().dropPending(sessionId);
  }, [pendingStored, sessionId]);
  const runningSince = useTurnRegistry((s) => s.runningTurns[sessionId]?.startedAt);
  // The running mark goes when the turn's call settles; a stopped turn has no end event of its
  // own, so that is when its live copy gives way to the stored answer.
  const running = runningSince !== undefined;
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) void controller.callSettled();
    wasRunning.current = running;
  }, [running, controller]);
  const workingSince = useWorkingSince(controller.busy || sending || runningSince !== undefined, sending ? pending.sentAt : runningSince);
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
  const liveShown = controller.entries.length > 0 || controller.currentModel !== null || workingSince !== null || controller.notice !== null;

  const rows: Row[] = [];
  if (olderLoading) rows.push({ key: 'loading-earlier', type: 'loading-earlier' });
  if (showLoading || (record.isLoading && items.length === 0)) rows.push({ key: 'status-loading', type: 'status-loading' });
  if (warning) rows.push({ key: 'warning', type: 'warning', text: warning });
  for (const entry of entries) rows.push({ key: entry.key, type: 'entry', entry });
  if (teamTasks.length) rows.push({ key: 'tasks', type: 'tasks', tasks: teamTasks });
  for (const review of controller.reviewers) rows.push({ key: review.key, type: 'reviewer', review });
  if (sending && !pendingStored) rows.push({ key: 'pending', type: 'pending', message: pending });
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

  const onScroll = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    rememberGeometry(el);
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
  }, [loadOlder, rememberGeometry]);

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
      case 'pending':
        return <PendingMessageRow content={row.message.content} attachments={row.message.attachments} started={runningSince !== undefined} />;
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
            workingSince={workingSince}
          />
        );
      case 'approvals':
        return <ApprovalCards sessionId={sessionId} sessionRoot={record.data?.workspace_root_path} />;
    }
  };

  const queued = useTurnRegistry((s) => s.followUpQueue.filter((f) => f.sessionId === sessionId).length);

  return (
    <div className="session-view" data-testid="session-view" data-session-id={sessionId} data-transcript-view={view} data-thread-id={threadId ?? ''} data-first-ordinal={items[0]?.ordinal ?? ''} data-status={controller.status}>
      <ViewNotice view={view} />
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
          lastOrdinal={lastOrdinal}
        />
      </div>
    </div>
  );
}

const NOT_TAIL: TurnInfo = { isTail: false };

/**
 * When the running turn began, held steady while it runs: the earliest of the send and the
 * turn's start as they become known, else the moment the view learnt of it; null when idle.
 */
function useWorkingSince(running: boolean, known: number | undefined): number | null {
  const since = useRef<number | null>(null);
  if (!running) since.current = null;
  else if (since.current === null) since.current = known ?? Date.now();
  else if (known !== undefined && known < since.current) since.current = known;
  return since.current;
}

/** The "page:session" slot: one view per active session, made anew when the session changes. */
export function SessionPage() {
  const activeSessionId = useUi((s) => s.activeSessionId);
  if (!activeSessionId) return null;
  return <SessionView key={activeSessionId} sessionId={activeSessionId} />;
}

const VIEW_NOTICES: Record<TranscriptView, string> = {
  normal: 'transcriptViewNormal',
  verbose: 'transcriptViewVerbose',
  summary: 'transcriptViewSummary',
};
const VIEW_NOTICE_MS = 3000;

/** Says for a moment which transcript view a key or a menu just chose; nothing when the view opens. */
function ViewNotice({ view }: { view: TranscriptView }) {
  const { t } = useLanguage();
  const [shown, setShown] = useState<TranscriptView | null>(null);
  const last = useRef(view);
  useEffect(() => {
    if (last.current === view) return;
    last.current = view;
    setShown(view);
    const timer = setTimeout(() => setShown(null), VIEW_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [view]);
  if (shown === null) return null;
  return (
    <div className="sv-view-notice" role="status" data-testid="transcript-view-notice" data-view={shown}>
      {t(VIEW_NOTICES[shown])}
    </div>
  );
}
