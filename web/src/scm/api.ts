// The source control screens' calls. Each sends exactly its argument object; failures reject with
// the command's error string.
import { invoke } from '../bridge';
import { shellApi } from '../lib/api';
import type { BranchRecord, GitCommit, GitDiff, GitStatus } from '../bridge/records';

export type { BranchRecord, GitDiff, GitStatus, GitCommit as LogEntry };

export const scmApi = {
  status: (path: string) => invoke('git_status', { path }),
  branches: (path: string) => invoke('git_branches', { path }),
  log: (path: string, maxCount: number) => invoke('git_log', { path, maxCount }),
  diff: (path: string, options: { staged?: boolean; file?: string; origFile?: string | null } = {}) =>
    invoke('git_diff', { path, ...options }),
  stage: (path: string, files: string[]) => invoke('git_stage', { path, files }),
  unstage: (path: string, files: string[]) => invoke('git_unstage', { path, files }),
  discard: (path: string, files: string[]) => invoke('git_discard', { path, files }),
  commit: (path: string, message: string) => invoke('git_commit', { path, message }),
  pull: (path: string) => invoke('git_pull', { path }),
  push: (path: string) => invoke('git_push', { path }),
  checkout: (path: string, name: string) => invoke('git_checkout_branch', { path, name }),
  prList: (root: string, filter: string) => invoke('gh_pr_list', { root, filter }),
  prView: (root: string, number: number) => invoke('gh_pr_view', { root, number }),
  openAddress: shellApi.openPath,
};

/**
 * Everything the changes views load together, the three calls side by side. A failure is given
 * only once all have answered, and then the first in this order, not in order of arrival: only
 * the status's failure names the repository above a folder that lies inside one.
 */
export async function loadRepository(path: string, logCount: number) {
  const calls = [scmApi.status(path), scmApi.branches(path), scmApi.log(path, logCount)] as const;
  await Promise.allSettled(calls);
  // All settled: Promise.all now rejects with the first failure in the list's order.
  const [status, branches, log] = await Promise.all(calls);
  return { status, branches: Array.isArray(branches) ? branches : [], log: Array.isArray(log) ? log : [] };
}
