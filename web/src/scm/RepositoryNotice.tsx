// What the source control page and the inspector's git tab show when the folder's repository
// cannot be read: a folder inside a repository (with the way to open that repository's folder),
// a folder outside any repository, or git itself failing, each with a refresh.
import { FolderGit2, RefreshCw } from 'lucide-react';
import { useLanguage } from '../i18n';
import { chooseFolder } from '../workspace/workspaceOps';
import { failureOf } from '../bridge';
import { errorSentence } from '../i18n/errors';

/** The repository's top folder of a "folder inside a repository" answer, or null for any other. */
export function repositoryAbove(error: unknown): string | null {
  const failure = failureOf(error);
  return failure?.code === 'git_inside_repository' ? failure.values.path : null;
}

/**
 * Why the folder's repository cannot be read: inside a repository above it (with the way to open
 * that repository's folder), no repository at all, or git itself failing (its words shown).
 */
export function RepositoryNotice({ error, onRefresh, testId, compact = false }: { error: unknown; onRefresh(): void; testId: string; compact?: boolean }) {
  const { t } = useLanguage();
  const outer = repositoryAbove(error);
  const notRepo = failureOf(error)?.code === 'git_not_a_repository';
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
          {!notRepo && <p className="scm-error-text">{errorSentence(error)}</p>}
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
