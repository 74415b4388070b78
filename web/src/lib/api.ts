// The window shell's own operations the page uses: its windows, its file dialogs and opening a
// file or address with the system's default program. The screens reach them through here.
import { invoke } from '../bridge';
import type { OpenDialogOptions, SaveDialogOptions } from '../bridge/dialogOptions';

export const shellApi = {
  windows: () => invoke('plugin:window|get_all_windows', {}),
  openDialog: (options: OpenDialogOptions) => invoke('plugin:dialog|open', { options }),
  saveDialog: (options: SaveDialogOptions) => invoke('plugin:dialog|save', { options }),
  /** Opens a file, folder or web address with the system's default program. */
  openPath: (path: string) => invoke('plugin:shell|open', { path }),
};
