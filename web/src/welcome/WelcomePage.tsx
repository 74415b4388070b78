// The welcome page: a heading, the composer in its welcome form with the model choice and
// attachments, the folder choice under it, and the first-message flow that creates a session in
// the chosen folder and sends to it.
import { useState } from 'react';
import { ChevronDown, Folder, GitBranch, Info, Monitor, X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { Composer } from '../composer/Composer';
import { EffortMenu, PermissionMenu } from '../composer/controls';
import { folderName } from '../state/recent';
import { useUi } from '../state/store';
import { WelcomeOverview } from '../usage/WelcomeOverview';
import { WorkspacePicker } from '../workspace/WorkspacePicker';
import { openFolder } from '../workspace/workspaceOps';
import { useWelcome } from './useWelcome';
import '../workspace/workspace.css';

export function WelcomePage() {
  const { t } = useLanguage();
  const welcome = useWelcome();
  const { codeMode, prompt } = welcome;

  return (
    <div className={`ws-welcome ${codeMode ? 'ws-welcome-code' : 'ws-welcome-chat'}`} data-testid="welcome-page" data-mode={welcome.agentMode}>
      <div className="ws-welcome-inner">
        <div className="ws-welcome-top">
          <div className="ws-welcome-heading">
            <span className="brand-mark ws-welcome-logo" aria-hidden="true">
              K
            </span>
            <h1 data-testid="welcome-prompt" data-key={prompt}>
              {t(prompt)}
            </h1>
          </div>
          {welcome.noModel && <NoModelBar onOpenModels={welcome.openModels} />}
        </div>
        <Composer
          key={welcome.newTaskSignal}
          {...welcome.composer}
          mode={codeMode ? 'code' : 'chat'}
          variant="welcome"
          placeholder={t(codeMode ? 'codeTaskPlaceholder' : 'chatTaskPlaceholder')}
          autoFocus
          leadingControls={<PermissionMenu />}
          trailingControls={<EffortMenu variant="welcome" />}
        />
        <div className="ws-welcome-bottom">
          {codeMode ? <CodeRow branch={welcome.currentBranch} /> : <ChatRow folderChosen={!!welcome.workspacePath} onClear={welcome.clearFolder} />}
          {codeMode && <WelcomeOverview />}
        </div>
      </div>
    </div>
  );
}

function NoModelBar({ onOpenModels }: { onOpenModels(): void }) {
  const { t } = useLanguage();
  return (
    <div className="ws-info-bar" role="status" data-testid="no-model-bar">
      <Info size={16} />
      <span className="ws-info-text">
        {t('noModel')} · {t('configureProvider')}
      </span>
      <button type="button" className="ws-button" data-testid="add-provider" onClick={onOpenModels}>
        {t('addProvider')}
      </button>
      <button type="button" className="ws-button" data-testid="open-model-library" onClick={onOpenModels}>
        {t('openModelLibrary')}
      </button>
    </div>
  );
}

/** The chosen folder's name, or what choosing one means, opening the folder picker below it. */
function FolderChoice({ className, testId, iconSize, emptyKey }: { className: string; testId: string; iconSize: number; emptyKey: string }) {
  const { t } = useLanguage();
  const workspacePath = useUi((s) => s.workspacePath);
  return (
    <WorkspacePicker className={className} testId={testId} placement="below">
      <Folder size={iconSize} />
      <span className="ws-ellipsis">{workspacePath ? folderName(workspacePath) : t(emptyKey)}</span>
      <ChevronDown size={14} />
    </WorkspacePicker>
  );
}

/** Code mode's row under the composer: the folder chip, the folder's current branch and the "Local" menu. */
function CodeRow({ branch }: { branch: { name: string } | undefined }) {
  const { t } = useLanguage();
  return (
    <div className="ws-welcome-row" data-testid="welcome-code-row">
      <FolderChoice className="ws-chip" testId="welcome-folder-chip" iconSize={14} emptyKey="selectFolderOptional" />
      {branch && (
        <span className="ws-badge" data-testid="branch-badge" title={`${t('branches')}: ${branch.name}`}>
          <GitBranch size={13} />
          {branch.name}
        </span>
      )}
      <LocalMenu />
    </div>
  );
}

/** Chat mode's row under the composer: the project to work in, and a way to work without one. */
function ChatRow({ folderChosen, onClear }: { folderChosen: boolean; onClear(): void }) {
  const { t } = useLanguage();
  return (
    <div className="ws-welcome-row" data-testid="welcome-chat-row">
      <FolderChoice className="ws-project-row" testId="welcome-project-row" iconSize={15} emptyKey="workInProject" />
      {folderChosen && (
        <button type="button" className="ws-icon-button" data-testid="clear-folder" title={t('clearFolder')} aria-label={t('clearFolder')} onClick={onClear}>
          <X size={14} />
        </button>
      )}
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
