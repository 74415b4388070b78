// The welcome page's data: the mode, folder, model and attachments of the interface, the text of the
// first message, the enabled models and the folder's current branch, and the first send, which
// creates a session in the chosen folder and hands the message over to it.
import { openModelsFrom } from '../models/returnPage';
import { useMemo, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useLanguage } from '../i18n';
import { openDialog } from '../lib/dialog';
import { getUiStore, useUi } from '../state/store';
import type { ComposerProps } from '../composer/Composer';
import { sendFirstMessage } from '../composer/sendMessage';
import { useModels, useProviders } from '../models/queries';
import { sessionApi } from '../session/api';
import { refreshLatestItems } from '../session/threadItems';
import { failureText, workspaceApi } from '../workspace/api';
import { AUTO_MODEL_ID, fileAttachmentOf, modelForSend, welcomePromptKey } from '../workspace/logic';
import { workspaceIdForNewSession } from '../workspace/workspaceOps';

const store = () => getUiStore().getState();

let unsentText = '';

export function useWelcome() {
  const { t } = useLanguage();
  const queryClient = useQueryClient();
  const agentMode = useUi((s) => s.agentMode);
  const workspacePath = useUi((s) => s.workspacePath);
  const selectedModelId = useUi((s) => s.selectedModelId);
  const attachments = useUi((s) => s.contextAttachments);
  const newTaskSignal = useUi((s) => s.newTaskSignal);
  const permissionMode = useUi((s) => s.permissionMode);
  const [prompt] = useState(() => welcomePromptKey());
  const [text, setTextState] = useState(() => unsentText);
  // The text outlives the page: a trip to the models page to add a provider brings it back.
  const setText = (value: string) => {
    unsentText = value;
    setTextState(value);
  };
  const [sending, setSending] = useState(false);
  const sendingRef = useRef(false);
  const codeMode = agentMode === 'dev';

  // A new-task request empties the text; the composer is rebuilt through its key.
  const [seenSignal, setSeenSignal] = useState(newTaskSignal);
  if (seenSignal !== newTaskSignal) {
    setSeenSignal(newTaskSignal);
    setText('');
  }

  const providers = useProviders();
  const models = useModels();
  const enabled = useMemo(() => (models.data ?? []).filter((m) => m.enabled === true), [models.data]);
  const branches = useQuery({
    queryKey: ['welcome-branches', workspacePath ?? ''],
    queryFn: () => workspaceApi.gitBranches(workspacePath ?? ''),
    enabled: codeMode && !!workspacePath,
    staleTime: 30_000,
    retry: false,
  });
  const currentBranch = Array.isArray(branches.data) ? branches.data.find((b) => b?.current === true) : undefined;

  const attach = async () => {
    let picked: string | string[] | null = null;
    try {
      picked = await openDialog({ multiple: true, directory: false });
    } catch {
      return;
    }
    const paths = Array.isArray(picked) ? picked : picked ? [picked] : [];
    for (const path of paths) store().addContextAttachment(fileAttachmentOf(path));
  };

  const send = async () => {
    const content = text.trim();
    if (!content || sendingRef.current || !models.isSuccess) return;
    const s = store();
    if (enabled.length === 0) return openModelsFrom(s.currentPage);
    if (!s.workspacePath) return s.notify('error', 'selectFolderFirst');
    const folder = s.workspacePath;
    const files = s.contextAttachments.filter((a) => !!a.path);
    const model = modelForSend(enabled, s.selectedModelId);
    sendingRef.current = true;
    setSending(true);
    try {
      const workspaceId = await workspaceIdForNewSession();
      if (!workspaceId) return;
      const session = await sessionApi.createSession({ title: content, mode: s.agentMode, workspace_id: workspaceId });
      void queryClient.invalidateQueries({ queryKey: ['sessions'] });
      // From here on the message belongs to the session: its view shows it at once and takes it
      // back into its own composer if the send fails before the turn began.
      store().setSessionModel(session.id, model ? model.id : AUTO_MODEL_ID);
      store().setActiveSession(session.id);
      setText('');
      const threadId = session.root_thread_id ?? null;
      void sendFirstMessage({ id: session.id, threadId }, content, files, {
        workspacePath: folder,
        modelId: model ? model.id : null,
        refreshLatestPage: () => (threadId ? refreshLatestItems(queryClient, threadId) : Promise.resolve()),
      });
    } catch (error) {
      store().notify('error', failureText(error) || 'failed');
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const openModels = () => openModelsFrom(store().currentPage);

  // What the composer holds and does here; its form and controls are the page's to lay out.
  const composer = {
    value: text,
    onValueChange: setText,
    onSend: () => void send(),
    canSend: !!text.trim() && !sending && models.isSuccess && enabled.length > 0 && !!workspacePath,
    sendDisabledReason: !workspacePath ? t('selectFolderFirst') : undefined,
    disabled: sending,
    attachments,
    onRemoveAttachment: (id: string) => store().removeContextAttachment(id),
    onAttach: () => void attach(),
    models: enabled,
    providers: providers.data ?? [],
    selectedModelId,
    onSelectModel: (id: string) => store().setSelectedModelId(id),
    onConfigureModels: openModels,
    planModeActive: permissionMode === 'plan',
    onTogglePlanMode: () => store().setPermissionMode(permissionMode === 'plan' ? 'ask' : 'plan'),
  } satisfies Partial<ComposerProps>;

  return {
    agentMode,
    codeMode,
    workspacePath,
    newTaskSignal,
    prompt,
    composer,
    noModel: models.isSuccess && enabled.length === 0,
    currentBranch,
    openModels,
    clearFolder: () => store().setWorkspacePath(null),
  };
}
