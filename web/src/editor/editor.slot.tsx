// The editor page, the inspector's files tab with the workbench, and the workspace search page.
import { FilesPanel } from './FilesPanel';
import { EditorPage } from './LazyWorkbench';
import { SearchPage } from './SearchPage';

export const slots = {
  'page:editor': EditorPage,
  'page:search': SearchPage,
  'inspector:files': FilesPanel,
};
