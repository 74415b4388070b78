// The inspector's git tab as data: the workspace repository's status, branches and history, the
// checkpoint commit with its short-lived tick, staging, discarding and committing, each reloading
// the repository when it is done and raising the failure toast when it is not.
import { useCallback, useEffect, useState } from 'react';
import type { GitFileStatus } from '../bridge/records';
import { translate } from '../i18n';
import { errorSentence } from '../i18n/errors';
import { getUiStore } from '../state/store';
import { loadRepository, scmApi, type BranchRecord, type GitStatus, type LogEntry } from './api';

const CHECK_MS = 1500;

const failed = () => getUiStore().getState().notify('error', translate('failed'));

export type GitPanelState = ReturnType<typeof useGitPanel>;

export function useGitPanel(folder: string) {
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [branches, setBranches] = useState<Array<BranchRecord & { sha?: string }>>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [loading, setLoading] = useState(false);
  // Why the repository could not be read (a folder inside one, outside any, git failing).
  // The failure as it came: the notice tells it from what failed.
  const [loadError, setLoadError] = useState<unknown>(null);
  const [checked, setChecked] = useState(false);
  const [message, setMessage] = useState('');
  const [committing, setCommitting] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = await loadRepository(folder, 30);
      setStatus(r.status);
      setBranches(r.branches);
      setLog(r.log);
      setLoadError(null);
    } catch (error) {
      setStatus(null);
      setBranches([]);
      setLog([]);
      setLoadError(error ?? translate('gitUnavailable'));
    } finally {
      setLoading(false);
    }
  }, [folder]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (!checked) return;
    const id = setTimeout(() => setChecked(false), CHECK_MS);
    return () => clearTimeout(id);
  }, [checked]);

  const files = status?.files ?? [];
  const run = async (action: () => Promise<unknown>) => {
    try {
      await action();
      await load();
    } catch {
      failed();
    }
  };
  // Everything of the status in one stage, then a commit named in the current language.
  const checkpoint = () =>
    void run(async () => {
      await scmApi.stage(folder, files.map((f) => f.path));
      await scmApi.commit(folder, translate('toolGitCheckpoint'));
      setChecked(true);
    });
  const toggle = (f: GitFileStatus) => void run(() => (f.staged ? scmApi.unstage(folder, [f.path]) : scmApi.stage(folder, [f.path])));
  const discard = (f: GitFileStatus) => {
    if (!window.confirm(translate('confirmGitAction'))) return;
    void run(() => scmApi.discard(folder, [f.path]));
  };
  // The message goes as typed: blanks and all.
  const commit = async () => {
    setCommitting(true);
    try {
      await scmApi.commit(folder, message);
      setMessage('');
      getUiStore().getState().notify('success', 'gitCommitted');
      await load();
    } catch {
      failed();
    } finally {
      setCommitting(false);
    }
  };

  const groups: Array<[string, GitFileStatus[]]> = [
    ['stagedChanges', files.filter((f) => f.staged)],
    ['changes', files.filter((f) => !f.staged && !f.untracked)],
    ['untracked', files.filter((f) => !f.staged && f.untracked)],
  ];

  return {
    loadError: status ? null : loadError,
    files,
    groups,
    root: status?.root || folder,
    current: branches.find((b) => b.current)?.name ?? status?.branch ?? '',
    branches,
    log,
    loading,
    checked,
    message,
    setMessage,
    committing,
    load,
    checkpoint,
    toggle,
    discard,
    commit,
  };
}
