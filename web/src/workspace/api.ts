// The workspace screens' calls: registered folders, their files and branches, and the shell's
// folder operations. Each sends exactly its argument object; failures reject with the command's
// error string.
import { invoke } from '../bridge';
import { translate } from '../i18n';
import { errorSentence } from '../lib/errors';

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
  openWithDefault: (path: string) => invoke('plugin:shell|open', { path }),
};

/** The text of a failure: a command's error string, or an error object's message. */
// Refusals the native side words itself, told in the interface's language.
const REFUSALS: ReadonlyArray<readonly [RegExp, string]> = [
  [/^cannot register the user home directory as a workspace/, 'folderHomeRefused'],
  [/^workspace root path is empty/, 'folderPathEmpty'],
];

/** A refused or failed folder registration as a sentence in the current language. */
export function refusalText(error: unknown): string {
  const text = failureText(error);
  const known = REFUSALS.find(([pattern]) => pattern.test(text));
  if (known) return translate(known[1]);
  return text ? translate('folderNotOpened', { reason: text }) : translate('failed');
}

export function failureText(error: unknown): string {
  return errorSentence(error);
}
