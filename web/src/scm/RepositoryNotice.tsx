// What the source control page and the inspector's git tab show when the folder's repository
// cannot be read: a folder inside a repository (with the way to open that repository's folder),
// a folder outside any repository, or git itself failing, each with a refresh.
import { FolderGit2, RefreshCw } from 'lucide-react';
import { useLanguage } from '../i18n';
import { chooseFolder } from '../workspace/workspaceOps';

/** The repository's top folder a "not a git repository" answer names for a folder inside it. */
export function repositoryAbove(error: string): string | null {
  const m = /^not a git repository: the folder is inside the repository at (.+)$/s.exec(error);
  return m ? m[1] : null;
}

export function RepositoryNotice({ error, onRefresh, testId, compact = false }: { error: string; onRefresh(): void; testId: string; compact?: boolean }) {
  const { t } = useLanguage();
  const outer = repositoryAbove(error);
  const notRepo = /not a git repository/i.test(error);
  return (
    <div className={`scm-error${compact ? ' compact' : ''}`} data-testid={testId}>
      {outer !== null ? (
        <p className="scm-error-title" data-testid="scm-inside-repository">
          {t('scmInsideRepository', { path: outer })}
        </p>
      ) : (
        <>
          <p className="scm-error-title" data-testid="scm-problem-title">
            {t(notRepo ? 'scmNotGitRepository' : 'gitUnavailable')}
          </p>
          {/* A folder outside any repository is all there is to say; git's own words otherwise. */}
          {!notRepo && <p className="scm-error-text">{error}</p>}
        </>
      )}
      <div className="scm-error-actions">
        {outer !== null && (
          // The repository's folder becomes the workspace folder, as if it had been picked.
          <button type="button" className="ws-button primary" data-testid="scm-open-repository" onClick={() => void chooseFolder(outer)}>
            <FolderGit2 size={14} />
            {t('scmOpenRepository')}
          </button>
        )}
        <button type="button" className="ws-button" data-testid="scm-refresh" onClick={onRefresh}>
          <RefreshCw size={14} />
          {t('refresh')}
        </button>
      </div>
    </div>
  );
}
