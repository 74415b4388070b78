// The source control screens' calls. Each sends exactly its argument object; failures reject with
// the command's error string.
import { invoke } from '../bridge';
import type { BranchRecord, GitDiff, GitStatus } from '../bridge/records';

/** One commit of `git_log`. */
export interface LogEntry {
  sha: string;
  short_sha: string;
  author: string;
  timestamp: number;
  message: string;
}

export type { BranchRecord, GitDiff, GitStatus };

export const scmApi = {
  status: (path: string) => invoke('git_status', { path }),
  branches: (path: string) => invoke('git_branches', { path }) as Promise<Array<BranchRecord & { sha?: string }>>,
  log: (path: string, maxCount: number) => invoke('git_log', { path, maxCount }) as Promise<LogEntry[]>,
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
  openAddress: (path: string) => invoke('plugin:shell|open', { path }),
};

/** Everything the changes views load together. */
export async function loadRepository(path: string, logCount: number) {
  const [status, branches, log] = await Promise.all([scmApi.status(path), scmApi.branches(path), scmApi.log(path, logCount)]);
  return { status, branches: Array.isArray(branches) ? branches : [], log: Array.isArray(log) ? log : [] };
}
