// The options of the file and folder dialogs, shared by the dialog helpers and the shell's
// command types.
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  /** Named groups of file extensions (without the dot) the chooser offers. */
  filters?: Array<{ name: string; extensions: string[] }>;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  title?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}
