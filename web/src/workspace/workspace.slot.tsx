// The workspace's piece of the frame: the in-page file dialog (the start pages are the welcome
// folder's; the inspector's files tab is the editor's, which shows the tree).
import { FilePickerOverlay } from './FilePicker';

export const slots = {
  overlay: FilePickerOverlay,
};
