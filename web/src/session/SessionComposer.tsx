// The composer at the foot of the session view, wired to the view: its text, the send and stop
// actions, the streaming state and the follow-up sent at the end of a turn.
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore, type MutableRefObject } from 'react';
import { Composer } from '../composer/Composer';
import { EffortMenu, PermissionMenu } from '../composer/controls';
import { fileAttachment } from '../composer/logic';
import { sendFollowUp, sendSessionMessage, stopSession, computeCanSend, type SessionSendHooks } from '../composer/sendMessage';
import { ContextBar } from '../context/ContextBar';
import { compactThread, useContextUsage } from '../context/queries';
import { useModels, useProviders } from '../models/queries';
import { openDialog } from '../lib/dialog';
import { useLanguage } from '../i18n';
import { getUiStore, sessionModelOf, useUi } from '../state/store';
import { readDraft, writeDraft } from './drafts';
import type { LiveController } from './live';
import { useTurnRegistry } from '../state/turnRegistry';
import type { SessionViewControls } from './controls';

export function SessionComposer({
  controls,
  controller,
  recordLoaded,
  followUpRef,
  lastAssistantItemId,
  lastOrdinal,
}: {
  controls: SessionViewControls;
  controller: LiveController;
  recordLoaded: boolean;
  followUpRef: MutableRefObject<(() => void) | null>;
  lastAssistantItemId: string | null;
  lastOrdinal: number;
}) {
  const { t } = useLanguage();
  // The draft typed before a reload or a restart of Kestrune comes back.
  const [text, setText] = useState(() => readDraft(controls.sessionId));
  useEffect(() => writeDraft(controls.sessionId, text), [controls.sessionId, text]);
  useSyncExternalStore(controller.subscribe, controller.getRevision);
  const running = useTurnRegistry((s) => controls.sessionId in s.runningTurns);
  const pending = useTurnRegistry((s) => s.pendingMessages[controls.sessionId]);
  const busy = controller.busy || running || (pending !== undefined && pending.failure === undefined && !pending.interrupted);
  const agentMode = useUi((s) => s.agentMode);
  const attachments = useUi((s) => s.contextAttachments);
  const selectedModelId = useUi((s) => sessionModelOf(s, controls.sessionId));
  const models = useModels().data ?? [];
  const providers = useProviders().data ?? [];
  const { usage, loaded: usageLoaded } = useContextUsage(controls.threadId);

  const hooks = useMemo<SessionSendHooks>(
    () => ({
      sessionId: controls.sessionId,
      threadId: controls.threadId,
      offline: controls.offline,
      recordLoaded,
      busy,
      lastAssistantItemId,
      lastOrdinal,
      setText,
      onSendStart: controls.markSent,
      onSendFailed: (message, _turnId, failure) => controls.markFailed(message, undefined, failure),
      refreshLatestPage: controls.refreshLatest,
      fork: controls.fork,
    }),
    [controls, recordLoaded, busy, lastAssistantItemId, lastOrdinal],
  );

  // A message that did not get into the transcript comes back here, selected (what is typed next
  // replaces it), with its failure as the notice. Text typed meanwhile stays after it.
  const [restored, setRestored] = useState<{ key: number; start: number; end: number } | null>(null);
  useEffect(() => {
    if (pending?.failure === undefined) return;
    useTurnRegistry.getState().dropPending(controls.sessionId);
    setText((current) => (current.trim() === '' ? pending.content : `${pending.content}\n${current}`));
    setRestored((r) => ({ key: (r?.key ?? 0) + 1, start: 0, end: pending.content.length }));
    controls.markFailed(pending.failure, undefined, pending.failed);
  }, [pending, controls]);

  // The view sends the oldest queued follow-up after a completed turn.
  useEffect(() => {
    followUpRef.current = () => {
      const entry = useTurnRegistry.getState().dequeue(controls.sessionId);
      if (entry) void sendFollowUp(entry, hooks);
    };
    return () => {
      followUpRef.current = null;
    };
  }, [followUpRef, hooks, controls.sessionId]);

  const onSend = useCallback(() => void sendSessionMessage(text, hooks), [text, hooks]);
  const onStop = useCallback(() => void stopSession(controls.sessionId, () => controller.markSettled()), [controls.sessionId, controller]);
  const canSend = computeCanSend({
    offline: controls.offline,
    recordLoaded,
    threadId: controls.threadId,
    busy,
    text,
    attachmentCount: attachments.length,
  });

  return (
    <Composer
      mode={agentMode === 'dev' ? 'code' : 'chat'}
      variant="session"
      value={text}
      onValueChange={setText}
      onSend={onSend}
      onStop={onStop}
      isStreaming={busy}
      disabled={controls.offline || !recordLoaded || !controls.threadId}
      canSend={canSend}
      placeholder={t('sendPlaceholder')}
      shortPlaceholder={t('sendPlaceholderShort')}
      attachments={attachments}
      onRemoveAttachment={(id) => getUiStore().getState().removeContextAttachment(id)}
      onAttach={() => {
        openDialog({ multiple: true })
          .then((chosen) => {
            const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
            for (const path of paths) {
              getUiStore().getState().addContextAttachment(fileAttachment(path));
            }
          })
          .catch(() => undefined);
      }}
      models={models}
      providers={providers}
      selectedModelId={selectedModelId}
      onSelectModel={(id) => getUiStore().getState().setSessionModel(controls.sessionId, id)}
      onConfigureModels={() => getUiStore().getState().setPage('settings')}
      contextUsage={usage}
      onCompactContext={() => void compactThread(controls.sessionId, controls.threadId, controls.refreshLatest)}
      contextBar={usageLoaded ? <ContextBar usage={usage} /> : undefined}
      leadingControls={<PermissionMenu />}
      trailingControls={<EffortMenu variant="session" />}
      restored={restored}
    />
  );
}
