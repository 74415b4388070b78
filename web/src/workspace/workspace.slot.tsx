// The workspace screens in the frame: the welcome and projects pages and the in-page file dialog
// (the inspector's files tab is the editor's, which shows the tree).
import { FilePickerOverlay } from './FilePicker';
import { ProjectsPage } from './ProjectsPage';
import { WelcomePage } from './WelcomePage';

export const slots = {
  'page:welcome': WelcomePage,
  'page:projects': ProjectsPage,
  overlay: FilePickerOverlay,
};
