// The workspace screens' calls: registered folders, their files and branches, and the shell's
// folder operations. Each sends exactly its argument object; failures reject with the command's
// error string.
import { invoke } from '../bridge';
import { translate } from '../i18n';
import { shellApi } from '../lib/api';
import { errorSentence, isKnownError } from '../i18n/errors';

export type { BranchRecord, DirEntry, WorkspaceRecord } from '../bridge/records';

/** The shell's code of the home folder in `resolve_directory`. */
const HOME_DIRECTORY = 21;

export const workspaceApi = {
  registerWorkspace: (rootPath: string) => invoke('register_workspace', { rootPath }),
  listWorkspaces: () => invoke('list_workspaces', {}),
  removeWorkspace: (id: string) => invoke('remove_workspace', { id }),
  listDirectory: (path: string) => invoke('list_directory', { path }),
  readFileContent: (path: string) => invoke('read_file_content', { path }),
  gitBranches: (path: string) => invoke('git_branches', { path }),
  homeFolder: () => invoke('plugin:path|resolve_directory', { directory: HOME_DIRECTORY }),
  openWithDefault: shellApi.openPath,
};

/** The text of a failure: a command's error string, or an error object's message. */
/** A refused or failed folder registration as a sentence in the current language. */
export function refusalText(error: unknown): string {
  const text = errorSentence(error);
  if (isKnownError(error)) return text;
  return text ? translate('folderNotOpened', { reason: text }) : translate('failed');
}

export function failureText(error: unknown): string {
  return errorSentence(error);
}
