// The editor and search screens' calls. Each sends exactly its argument object; failures reject
// with the command's error string.
import { invoke, type CommandArgs } from '../bridge';

export const editorApi = {
  readFile: (path: string) => invoke('read_file_content', { path }),
  writeFile: (path: string, content: string) => invoke('write_file_content', { path, content }),
  /** The file as the last commit holds it, asked of git in the workspace folder. */
  committedFile: (folder: string, filePath: string) => invoke('git_show_file', { path: folder, filePath, revision: 'HEAD' }),
  searchFiles: (args: CommandArgs['search_files']) => invoke('search_files', args),
  searchContent: (args: CommandArgs['search_content']) => invoke('search_content', args),
};
