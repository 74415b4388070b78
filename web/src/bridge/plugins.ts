// The window shell's own operations ("plugin:…" commands) the page uses, with their arguments
// and replies. They are checked against the shell's granted set natively, not in the command
// table.
import type { OpenDialogOptions, SaveDialogOptions } from './dialogOptions';

export interface PluginArgs {
  'plugin:window|get_all_windows': Record<string, never>;
  'plugin:dialog|open': { options: OpenDialogOptions };
  'plugin:dialog|save': { options: SaveDialogOptions };
  'plugin:path|resolve_directory': { directory: number };
  'plugin:shell|open': { path: string };
}

export interface PluginResults {
  'plugin:window|get_all_windows': string[];
  'plugin:dialog|open': string | string[] | null;
  'plugin:dialog|save': string | null;
  'plugin:path|resolve_directory': string;
  /** Null once the system opened it; headless, the address comes back unopened. */
  'plugin:shell|open': string | null;
}
