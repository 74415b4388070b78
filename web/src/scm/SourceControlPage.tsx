// The source control page: header, the switch between the changes and pull-request views, and
// the way to open a folder when there is none.
import { useState } from 'react';
import { FolderOpen } from 'lucide-react';
import { useLanguage } from '../i18n';
import { useUi } from '../state/store';
import { openFolder } from '../workspace/workspaceOps';
import { ChangesView } from './ChangesView';
import { PullRequestsView } from './PullRequestsView';
import { TabButton } from '../ui/ChoiceButton';
import './scm.css';

export function SourceControlPage() {
  const { t } = useLanguage();
  const folder = useUi((s) => s.workspacePath);
  const [view, setView] = useState<'changes' | 'pullRequests'>('changes');
  return (
    <div className="scm-page" data-testid="source-control-page">
      <header className="scm-head">
        <div>
          <h1>{t('sourceControl')}</h1>
          <p className="scm-muted">{t('sourceControlDescription')}</p>
        </div>
        <div className="scm-switch" role="tablist">
          {(['changes', 'pullRequests'] as const).map((id) => (
            <TabButton key={id} selected={view === id} data-testid={`scm-view-${id}`} onSelect={() => setView(id)}>
              {t(id)}
            </TabButton>
          ))}
        </div>
      </header>
      {!folder ? (
        <div className="scm-error" data-testid="scm-no-workspace">
          <p className="scm-error-title">{t('noWorkspace')}</p>
          <p className="scm-muted">{t('openWorkspaceToViewGit')}</p>
          <button type="button" className="ws-button" data-testid="scm-open-folder" onClick={() => void openFolder()}>
            <FolderOpen size={14} />
            {t('openFolder')}
          </button>
        </div>
      ) : view === 'changes' ? (
        <ChangesView key={folder} folder={folder} />
      ) : (
        <PullRequestsView key={folder} folder={folder} />
      )}
    </div>
  );
}
