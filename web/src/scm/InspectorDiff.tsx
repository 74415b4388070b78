// The inspector's diff tab: the working tree's changed files and the hunks of the chosen one,
// polled while the tab is shown so agents' edits appear as they happen.
import { useState } from 'react';
import { useLanguage } from '../i18n';
import { errorSentence } from '../i18n/errors';
import { getUiStore, useUi } from '../state/store';
import { scmApi } from './api';
import { DiffHunks } from './DiffView';
import { RepositoryNotice } from './RepositoryNotice';
import { cutHunks, letterClass, letterNameKey, lettersShown, sameDiffFile, splitPath } from './logic';
import { refreshInspectorGit, useInspectorDiff, useInspectorStatus, useInspectorUntrackedDiff } from './queries';
import './scm.css';

export function InspectorDiff() {
  const { t } = useLanguage();
  const folder = useUi((s) => s.workspacePath);
  const shown = useUi((s) => !s.inspectorCollapsed && s.inspectorTab === 'diff');
  const status = useInspectorStatus(folder, shown);
  const diff = useInspectorDiff(folder, shown);
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const files = status.data?.files ?? [];
  const file = files.find((f) => f.path === chosen) ?? files[0];
  const untracked = file !== undefined && (file.untracked || file.status_code.startsWith('??'));
  const newFile = useInspectorUntrackedDiff(folder, untracked ? file.path : null, shown);

  if (!folder) return <div className="frame-empty">{t('openWorkspaceToViewGit')}</div>;
  if (!status.data && status.isError)
    return (
      <div data-testid="inspector-diff-error">
        <RepositoryNotice compact error={status.error ?? t('gitUnavailable')} onRefresh={() => void refreshInspectorGit(folder)} testId="inspector-diff-problem" />
      </div>
    );
  if (!status.data) return <div className="frame-empty">{t('loadingDiff')}</div>;
  if (!file) return <div className="frame-empty" data-testid="inspector-diff-clean">{t('noChanges')}</div>;

  // An untracked file is all new: its text comes as added lines from its own diff.
  const source = untracked ? newFile : diff;
  const { hunks, cut } = cutHunks((source.data?.hunks ?? []).filter((h) => sameDiffFile(h.file, file.path)));
  const act = async (run: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await run();
      await refreshInspectorGit(folder);
    } catch (error) {
      getUiStore().getState().notify('error', errorSentence(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="scm-inspector-diff" data-testid="inspector-diff">
      <div className="scm-toolbar">
        <span className="scm-muted" data-testid="inspector-diff-count">
          {t('filesChangedCount', { count: files.length })}
        </span>
        <span className="scm-spacer" />
        <button type="button" className="ws-button" disabled={busy} data-testid="inspector-diff-stage" onClick={() => void act(() => scmApi.stage(folder, [file.path]))}>
          {t('stage')}
        </button>
        <button type="button" className="ws-button" disabled={busy || untracked} data-testid="inspector-diff-discard" onClick={() => void act(() => scmApi.discard(folder, [file.path]))}>
          {t('discard')}
        </button>
      </div>
      <div className="scm-inspector-files" role="listbox" aria-label={t('changes')}>
        {files.map((f) => (
          <button
            type="button"
            role="option"
            aria-selected={f.path === file.path}
            key={f.path}
            className={`scm-row-main${f.path === file.path ? ' active' : ''}`}
            data-testid="inspector-diff-file"
            data-path={f.path}
            onClick={() => setChosen(f.path)}
          >
            <span className={`scm-letter scm-letter-${letterClass(fileLetter(f))}`} title={t(letterNameKey(letterClass(fileLetter(f))))}>
              {fileLetter(f)}
            </span>
            <span className="scm-name">{splitPath(f.path).name}</span>
            {f.staged && <span className="scm-badge">{t('stagedChanges')}</span>}
          </button>
        ))}
      </div>
      <div className="scm-legend" data-testid="inspector-diff-legend">
        {lettersShown(files.map(fileLetter)).map(({ letter, kind }) => (
          <span key={kind}>
            <span className={`scm-letter scm-letter-${kind}`}>{letter}</span> {t(letterNameKey(kind))}
          </span>
        ))}
      </div>
      <div className="scm-inspector-hunks">
        {hunks.length > 0 ? (
          <>
            {cut && <div className="scm-notice">{t('scmDiffLineTruncated')}</div>}
            <DiffHunks hunks={hunks} />
          </>
        ) : source.isFetching && !source.data ? (
          <div className="frame-empty">{t('loadingDiff')}</div>
        ) : source.isError ? (
          <div className="frame-empty">{t('gitUnavailable')}</div>
        ) : (
          <div className="frame-empty">{t('diffEmptyDescription')}</div>
        )}
      </div>
    </div>
  );
}

/**
 * The letter a changed file shows, one as on the source control page: "?" when untracked, else the
 * working tree's letter, else the index's, else "M".
 */
function fileLetter(f: { status_code: string; untracked?: boolean }): string {
  if (f.untracked) return '?';
  const code = f.status_code.padEnd(2, ' ');
  return code.charAt(1).trim() || code.charAt(0).trim() || 'M';
}
