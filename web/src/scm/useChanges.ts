// The changes view's data: the repository's status, branches and history, the selected row and its
// diff, the commit message, and every action (stage, unstage, discard, commit, checkout, pull,
// push), each reloading the repository when it is done and keeping git's own words on failure.
import { getUiStore } from '../state/store';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { DiffHunk } from '../bridge/records';
import { translate } from '../i18n';
import { describeFailure, errorSentence, type Told } from '../i18n/errors';
import { loadRepository, scmApi, type BranchRecord, type GitStatus, type LogEntry } from './api';
import { FILE_STEP, cutHunks, groupFiles, limitGroups, type GroupId } from './logic';

export interface Selection {
  path: string;
  origPath: string | null;
  group: GroupId;
}

export interface DiffState {
  loading: boolean;
  hunks: DiffHunk[];
  cut: boolean;
  truncated: boolean;
}

const NO_DIFF: DiffState = { loading: false, hunks: [], cut: false, truncated: false };

export function useChanges(folder: string) {
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [branches, setBranches] = useState<BranchRecord[]>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  // The failure as it came: the notice tells it from what failed.
  const [loadError, setLoadError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [changeError, setChangeError] = useState<Told | null>(null);
  const [limit, setLimit] = useState(FILE_STEP);
  const [selected, setSelected] = useState<Selection | null>(null);
  const [diff, setDiff] = useState<DiffState>(NO_DIFF);
  const [message, setMessage] = useState('');
  const [confirmPath, setConfirmPath] = useState<string | null>(null);
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const r = await loadRepository(folder, 50);
      if (mine !== generation.current) return;
      setStatus(r.status);
      setBranches(r.branches);
      setLog(r.log);
      setLoadError(null);
      setSelected((s) => (s && r.status.files.some((f) => f.path === s.path) ? s : null));
    } catch (error) {
      if (mine !== generation.current) return;
      setStatus(null);
      setBranches([]);
      setLog([]);
      setSelected(null);
      setLoadError(error ?? translate('gitUnavailable'));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, [folder]);

  // A new folder starts from nothing.
  useEffect(() => {
    setStatus(null);
    setBranches([]);
    setLog([]);
    setLoadError(null);
    setChangeError(null);
    setSelected(null);
    setDiff(NO_DIFF);
    setLimit(FILE_STEP);
    setMessage('');
    void load();
  }, [folder, load]);

  // The diff of the selected row, staged or not as its group says.
  useEffect(() => {
    if (!selected) {
      setDiff(NO_DIFF);
      return;
    }
    let live = true;
    setDiff({ ...NO_DIFF, loading: true });
    scmApi
      .diff(folder, { staged: selected.group === 'staged', file: selected.path, origFile: selected.origPath })
      .then((reply) => {
        if (!live) return;
        const { hunks, cut } = cutHunks(reply.hunks ?? []);
        setDiff({ loading: false, hunks, cut, truncated: reply.truncated === true });
      })
      .catch((error: unknown) => {
        if (!live) return;
        setDiff(NO_DIFF);
        setChangeError(describeFailure(error, 'gitDiffFailed'));
      });
    return () => {
      live = false;
    };
  }, [folder, selected, status]);

  // `failedKey` says, in the interface's language, which action failed; git's own words follow.
  const change = async (run: () => Promise<unknown>, failedKey = 'gitActionFailed') => {
    setBusy(true);
    try {
      await run();
      setChangeError(null);
    } catch (error) {
      setChangeError(describeFailure(error, failedKey));
    } finally {
      setBusy(false);
      await load();
    }
  };

  const files = status?.files ?? [];
  const groups = groupFiles(files);
  const { shown, hidden } = limitGroups(groups, limit);
  const stagedCount = groups.staged.length;
  const canCommit = message.trim() !== '' && stagedCount > 0 && !busy;

  const toggle = (group: GroupId, paths: string[]) => void change(() => (group === 'staged' ? scmApi.unstage(folder, paths) : scmApi.stage(folder, paths)));

  return {
    status,
    branches,
    log,
    loadError,
    loading,
    busy,
    changeError,
    selected,
    select: setSelected,
    diff,
    message,
    setMessage,
    confirmPath,
    setConfirmPath,
    files,
    groups,
    shown,
    hidden,
    stagedCount,
    canCommit,
    reload: () => void load(),
    showMore: () => setLimit((l) => l + FILE_STEP),
    toggle,
    checkout: (branch: string) => void change(() => scmApi.checkout(folder, branch), 'gitCheckoutFailed'),
    pull: () => void change(() => scmApi.pull(folder), 'gitPullFailed'),
    push: () => void change(() => scmApi.push(folder), 'gitPushFailed'),
    commit: () => {
      if (!canCommit) return;
      const text = message.trim();
      void change(async () => {
        await scmApi.commit(folder, text);
        setMessage('');
        getUiStore().getState().notify('success', 'gitCommitted');
      }, 'gitCommitFailed');
    },
    discard: () => {
      const path = confirmPath;
      setConfirmPath(null);
      if (path) void change(() => scmApi.discard(folder, [path]));
    },
  };
}

export type Changes = ReturnType<typeof useChanges>;
