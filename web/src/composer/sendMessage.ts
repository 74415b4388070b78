// How the session view sends: local slash commands, the attachment ingest, the `send_message`
// call, follow-ups from the queue, and stop. The view owns its busy flag, turn status, notice
// and timeline; it hands those in as hooks.
import { composerApi } from './api';
import { translate } from '../i18n';
import { getUiStore } from '../state/store';
import { useTurnRegistry, type FollowUp } from '../session/turnRegistry';
import { compactThread } from '../context/queries';
import {
  buildSendInput,
  failureText,
  parseLocalCommand,
  type ArtifactRefPart,
  type ContextAttachment,
  type SendMessageInput,
} from './logic';

export interface SessionSendHooks {
  sessionId: string;
  /** The shown thread, once known. */
  threadId: string | null;
  offline: boolean;
  /** The session record has loaded. */
  recordLoaded: boolean;
  /** The session is busy: the view's busy flag is set or the registry marks it running. */
  busy: boolean;
  /** The last shown item whose role is "assistant" (for "/fork"). */
  lastAssistantItemId: string | null;
  setText(text: string): void;
  /** Busy flag set, turn status "sent", notice cleared, stick-to-bottom set. */
  onSendStart(): void;
  /** Busy flag cleared, status "idle", error notice with the message (none for null). */
  onSendFailed(message: string | null): void;
  refreshLatestPage(): Promise<unknown> | unknown;
  fork(fromItemId: string): Promise<unknown> | unknown;
}

export interface CanSendInput {
  offline: boolean;
  recordLoaded: boolean;
  threadId: string | null;
  busy: boolean;
  text: string;
  attachmentCount: number;
}

/** Whether the session composer may send now. */
export function computeCanSend(c: CanSendInput): boolean {
  if (c.offline || !c.recordLoaded || !c.threadId) return false;
  const hasText = c.text.trim() !== '';
  return c.busy ? hasText : hasText || c.attachmentCount > 0;
}

/** Ingests every attachment that has a path, in order, into artifact references. */
export async function ingestAttachments(sessionId: string, attachments: readonly ContextAttachment[]): Promise<ArtifactRefPart[]> {
  const parts: ArtifactRefPart[] = [];
  for (const a of attachments) {
    if (!a.path) continue;
    const reply = await composerApi.ingestArtifact({ path: a.path, session_id: sessionId });
    parts.push({ type: 'artifact_ref', artifact_id: reply.id, mime_type: reply.mime_type, filename: a.label });
  }
  return parts;
}

function storeFields() {
  const ui = getUiStore().getState();
  return {
    workspacePath: ui.workspacePath,
    selectedModelId: ui.selectedModelId,
    collaborationPoolId: ui.collaborationPoolId,
  };
}

/**
 * `send_message` resolves only when the turn has ended, and a stopped turn sends no turn-end
 * event; so whichever way the call settles, the session's running mark is cleared here, or the
 * composer would stay on Stop until a reload.
 */
async function callSendMessage(input: SendMessageInput): Promise<unknown> {
  try {
    return await composerApi.sendMessage(input);
  } catch (error) {
    // Whether the turn had begun decides what the failure means for the typed text.
    throw new SendFailure(error, input.session_id in useTurnRegistry.getState().runningTurns);
  } finally {
    useTurnRegistry.getState().clearRunning(input.session_id);
  }
}

/** A `send_message` call that failed; `turnStarted` when the turn had begun before it ended. */
export class SendFailure {
  constructor(
    readonly error: unknown,
    readonly turnStarted: boolean,
  ) {}
}

/** Whether a failed send is the end of a turn the user stopped (its cancellation, not a fault). */
export function endedByStop(error: unknown): boolean {
  const inner = error instanceof SendFailure ? error.error : error;
  return typeof inner === 'string' && /cancelled$/.test(inner.trim());
}

/** Sends `content` now (the view is not busy). Resolves once the call has settled. */
async function sendNow(content: string, h: SessionSendHooks): Promise<void> {
  const ui = getUiStore().getState();
  h.onSendStart();
  h.setText('');
  try {
    if (h.offline) throw translate('disconnected');
    if (!h.threadId) throw translate('noActiveSession');
    const attachments = ui.contextAttachments;
    const parts = await ingestAttachments(h.sessionId, attachments);
    await callSendMessage(buildSendInput({ sessionId: h.sessionId, threadId: h.threadId, content, parts, ...storeFields() }));
    getUiStore().getState().clearContextAttachments();
    await h.refreshLatestPage();
  } catch (error) {
    if (endedByStop(error)) {
      // A stop is not a failure: the stored answer reads "Stopped"; no error box.
      getUiStore().getState().clearContextAttachments();
      h.onSendFailed(null);
      await h.refreshLatestPage();
      return;
    }
    const started = error instanceof SendFailure && error.turnStarted;
    // Nothing reached a turn: the typed text goes back where it was (attachments stay in place).
    if (!started) h.setText(content);
    h.onSendFailed(failureText(error instanceof SendFailure ? error.error : error));
  }
}

function enqueue(sessionId: string, content: string): void {
  useTurnRegistry.getState().enqueue({ sessionId, content, modelId: getUiStore().getState().selectedModelId });
}

/** The session view's send action on the composer's current text. */
export async function sendSessionMessage(text: string, h: SessionSendHooks): Promise<void> {
  const ui = getUiStore().getState();
  const local = parseLocalCommand(text);
  if (local?.name === 'compact') {
    if (!h.threadId) {
      ui.notify('error', translate('noActiveSession'));
      return;
    }
    h.setText('');
    await compactThread(h.sessionId, h.threadId, h.refreshLatestPage);
    return;
  }
  if (local?.name === 'fork') {
    h.setText('');
    if (!h.lastAssistantItemId) {
      ui.notify('error', translate('forkFailed'));
      return;
    }
    await h.fork(h.lastAssistantItemId);
    return;
  }
  if (local?.name === 'plan') {
    ui.setPermissionMode('plan');
    if (local.arg === '') {
      h.setText('');
      return;
    }
    if (h.offline || !h.recordLoaded || !h.threadId) return;
    if (h.busy) {
      enqueue(h.sessionId, local.arg);
      h.setText('');
      return;
    }
    await sendNow(local.arg, h);
    return;
  }
  const canSend = computeCanSend({
    offline: h.offline,
    recordLoaded: h.recordLoaded,
    threadId: h.threadId,
    busy: h.busy,
    text,
    attachmentCount: ui.contextAttachments.length,
  });
  if (!canSend) return;
  if (h.busy) {
    enqueue(h.sessionId, text);
    h.setText('');
    return;
  }
  await sendNow(text, h);
}

/** A queued follow-up, sent at the end of a turn: no parts, the entry's own model. */
export async function sendFollowUp(
  entry: Pick<FollowUp, 'content' | 'modelId'>,
  h: Pick<SessionSendHooks, 'sessionId' | 'threadId' | 'onSendStart' | 'onSendFailed' | 'refreshLatestPage'>,
): Promise<void> {
  h.onSendStart();
  try {
    if (!h.threadId) throw translate('noActiveSession');
    const fields = storeFields();
    await callSendMessage(
      buildSendInput({
        sessionId: h.sessionId,
        threadId: h.threadId,
        content: entry.content,
        workspacePath: fields.workspacePath,
        collaborationPoolId: fields.collaborationPoolId,
        selectedModelId: entry.modelId,
      }),
    );
    await h.refreshLatestPage();
  } catch (error) {
    if (endedByStop(error)) {
      h.onSendFailed(null);
      await h.refreshLatestPage();
      return;
    }
    h.onSendFailed(failureText(error instanceof SendFailure ? error.error : error));
  }
}

/** Stop: `interrupt_session`, then — whatever its outcome — `onStopped` (busy cleared, idle). */
export async function stopSession(sessionId: string, onStopped?: () => void): Promise<void> {
  try {
    await composerApi.interruptSession(sessionId);
  } catch {
    // not shown: the turn then ends on its own
  } finally {
    onStopped?.();
  }
}
