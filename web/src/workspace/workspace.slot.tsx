// The workspace screens in the frame: the welcome and projects pages, the inspector's files tab
// and the in-page file dialog.
import { FilePickerOverlay } from './FilePicker';
import { FilesTab } from './FileTree';
import { ProjectsPage } from './ProjectsPage';
import { WelcomePage } from './WelcomePage';

export const slots = {
  'page:welcome': WelcomePage,
  'page:projects': ProjectsPage,
  'inspector:files': FilesTab,
  overlay: FilePickerOverlay,
};
