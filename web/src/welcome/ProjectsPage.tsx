// The projects page: the current workspace folder with the number of its sessions, a search
// field, and the way to open another folder.
import { useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { Folder, FolderOpen, FolderPlus, Search } from 'lucide-react';
import { useLanguage } from '../i18n';
import { getUiStore, useUi } from '../state/store';
import { sessionApi } from '../session/api';
import { projectMatches, sessionCountOf } from '../workspace/logic';
import { folderName } from '../state/recent';
import { openFolder } from '../workspace/workspaceOps';
import '../workspace/workspace.css';

/** The folder dialog; the chosen folder, once registered, becomes the workspace folder. */
async function pickProjectFolder(): Promise<void> {
  const path = await openFolder();
  if (!path) return;
  getUiStore().getState().setPage('welcome');
}

export function ProjectsPage() {
  const { t } = useLanguage();
  const workspacePath = useUi((s) => s.workspacePath);
  const [search, setSearch] = useState('');
  const sessions = useQuery({
    queryKey: ['sessions'],
    queryFn: async () => {
      const list = await sessionApi.listSessions(500, 0);
      return Array.isArray(list) ? list : [];
    },
  });
  const shown = workspacePath && projectMatches(workspacePath, search) ? workspacePath : null;
  const count = shown ? sessionCountOf(shown, sessions.data ?? []) : 0;

  return (
    <div className="ws-projects" data-testid="projects-page">
      <header className="ws-projects-head">
        <h1>{t('projects')}</h1>
        <button type="button" className="ws-button" data-testid="projects-new" onClick={() => void pickProjectFolder()}>
          <FolderPlus size={15} />
          {t('newProject')}
        </button>
      </header>
      <label className="ws-search">
        <Search size={15} />
        <input data-testid="projects-search" data-page-search placeholder={t('searchProjects')} value={search} onChange={(e) => setSearch(e.target.value)} />
      </label>
      {shown ? (
        <button type="button" className="ws-project-card" data-testid="project-row" data-path={shown} onClick={() => getUiStore().getState().setPage('editor')}>
          <Folder size={20} className="ws-folder-icon" />
          <span className="ws-menu-text">
            <span className="ws-ellipsis ws-strong">{folderName(shown)}</span>
            <span className="ws-ellipsis ws-muted ws-small">{shown}</span>
          </span>
          {count > 0 && (
            <span className="ws-muted ws-small" data-testid="project-session-count">
              {t('projectSessionCount', { count })}
            </span>
          )}
        </button>
      ) : (
        <div className="ws-empty" data-testid="projects-empty">
          <FolderOpen size={28} />
          <h2>{t('noProjects')}</h2>
          <p className="ws-muted">{t('noProjectsHint')}</p>
          <button type="button" className="primary" data-testid="projects-open" onClick={() => void pickProjectFolder()}>
            {t('openProject')}
          </button>
        </div>
      )}
    </div>
  );
}
