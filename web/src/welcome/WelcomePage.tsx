// The welcome page: a heading, the composer in its welcome form with the model choice and
// attachments, the folder choice under it, and the first-message flow that creates a session in
// the chosen folder and sends to it.
import { useMemo, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { ChevronDown, Folder, GitBranch, Info, Monitor, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { openDialog } from '../lib/dialog';
import { getUiStore, useUi } from '../state/store';
import { Composer } from '../composer/Composer';
import { EffortMenu, PermissionMenu } from '../composer/controls';
import { sendFirstMessage } from '../composer/sendMessage';
import { useModels, useProviders } from '../models/queries';
import { sessionApi } from '../session/api';
import { refreshLatestItems } from '../session/threadItems';
import { failureText, workspaceApi } from '../workspace/api';
import { AUTO_MODEL_ID, fileAttachmentOf, modelForSend, welcomePromptKey } from '../workspace/logic';
import { folderName } from '../state/recent';
import { WelcomeOverview } from '../usage/WelcomeOverview';
import { WorkspacePicker } from '../workspace/WorkspacePicker';
import { openFolder, workspaceIdForNewSession } from '../workspace/workspaceOps';
import '../workspace/workspace.css';

export function WelcomePage() {
  const { t } = useLanguage();
  const queryClient = useQueryClient();
  const agentMode = useUi((s) => s.agentMode);
  const workspacePath = useUi((s) => s.workspacePath);
  const selectedModelId = useUi((s) => s.selectedModelId);
  const attachments = useUi((s) => s.contextAttachments);
  const newTaskSignal = useUi((s) => s.newTaskSignal);
  const permissionMode = useUi((s) => s.permissionMode);
  const [prompt] = useState(() => welcomePromptKey());
  const [text, setText] = useState('');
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

  const store = () => getUiStore().getState();
  const noModel = models.isSuccess && enabled.length === 0;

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
    if (enabled.length === 0) return s.setPage('models');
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

  const canSend = !!text.trim() && !sending && models.isSuccess && enabled.length > 0 && !!workspacePath;
  const reason = !workspacePath ? t('selectFolderFirst') : undefined;

  const composer = (
    <Composer
      key={newTaskSignal}
      mode={codeMode ? 'code' : 'chat'}
      variant="welcome"
      value={text}
      onValueChange={setText}
      onSend={() => void send()}
      canSend={canSend}
      sendDisabledReason={reason}
      disabled={sending}
      placeholder={t(codeMode ? 'codeTaskPlaceholder' : 'chatTaskPlaceholder')}
      autoFocus
      attachments={attachments}
      onRemoveAttachment={(id) => store().removeContextAttachment(id)}
      onAttach={() => void attach()}
      models={enabled}
      providers={providers.data ?? []}
      selectedModelId={selectedModelId}
      onSelectModel={(id) => store().setSelectedModelId(id)}
      onConfigureModels={() => store().setPage('models')}
      leadingControls={<PermissionMenu />}
      trailingControls={<EffortMenu variant="welcome" />}
      planModeActive={permissionMode === 'plan'}
      onTogglePlanMode={() => store().setPermissionMode(permissionMode === 'plan' ? 'ask' : 'plan')}
    />
  );

  return (
    <div className={`ws-welcome ${codeMode ? 'ws-welcome-code' : 'ws-welcome-chat'}`} data-testid="welcome-page" data-mode={agentMode}>
      <div className="ws-welcome-inner">
        <div className="ws-welcome-heading">
          <span className="brand-mark ws-welcome-logo" aria-hidden="true">
            K
          </span>
          <h1 data-testid="welcome-prompt" data-key={prompt}>
            {t(prompt)}
          </h1>
        </div>
        {noModel && (
          <div className="ws-info-bar" role="status" data-testid="no-model-bar">
            <Info size={16} />
            <span className="ws-info-text">
              {t('noModel')} · {t('configureProvider')}
            </span>
            <button type="button" className="ws-button" data-testid="add-provider" onClick={() => store().setPage('models')}>
              {t('addProvider')}
            </button>
            <button type="button" className="ws-button" data-testid="open-model-library" onClick={() => store().setPage('models')}>
              {t('openModelLibrary')}
            </button>
          </div>
        )}
        {composer}
        {codeMode ? (
          <div className="ws-welcome-row" data-testid="welcome-code-row">
            <WorkspacePicker className="ws-chip" testId="welcome-folder-chip" placement="below">
              <Folder size={14} />
              <span className="ws-ellipsis">{workspacePath ? folderName(workspacePath) : t('selectFolderOptional')}</span>
              <ChevronDown size={14} />
            </WorkspacePicker>
            {currentBranch && (
              <span className="ws-badge" data-testid="branch-badge" title={`${t('branches')}: ${currentBranch.name}`}>
                <GitBranch size={13} />
                {currentBranch.name}
              </span>
            )}
            <LocalMenu />
          </div>
        ) : (
          <div className="ws-welcome-row" data-testid="welcome-chat-row">
            <WorkspacePicker className="ws-project-row" testId="welcome-project-row" placement="below">
              <Folder size={15} />
              <span className="ws-ellipsis">{workspacePath ? folderName(workspacePath) : t('workInProject')}</span>
              <ChevronDown size={14} />
            </WorkspacePicker>
            {workspacePath && (
              <button
                type="button"
                className="ws-icon-button"
                data-testid="clear-folder"
                title={t('clearFolder')}
                aria-label={t('clearFolder')}
                onClick={() => store().setWorkspacePath(null)}
              >
                <X size={14} />
              </button>
            )}
          </div>
        )}
        {codeMode && <WelcomeOverview />}
      </div>
    </div>
  );
}

/** The "Local" menu of code mode: one checked entry, and a way to open a folder. */
function LocalMenu() {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  return (
    <div className="ws-picker-anchor" onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node) && setOpen(false)}>
      <button type="button" className="ws-chip" data-testid="local-menu" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Monitor size={14} />
        <span>{t('localLabel')}</span>
        <ChevronDown size={14} />
      </button>
      {open && (
        <div className="ws-menu ws-menu-start ws-menu-below ws-menu-small" role="menu">
          <button type="button" role="menuitemradio" aria-checked="true" className="ws-menu-row" onClick={() => setOpen(false)}>
            <span className="ws-menu-text">{t('localLabel')}</span>
            <span aria-hidden="true">✓</span>
          </button>
          <button
            type="button"
            role="menuitem"
            className="ws-menu-row"
            data-testid="local-open-folder"
            onClick={() => {
              setOpen(false);
              void openFolder();
            }}
          >
            <span className="ws-menu-text">{t('selectFolderOptional')}</span>
          </button>
        </div>
      )}
    </div>
  );
}
