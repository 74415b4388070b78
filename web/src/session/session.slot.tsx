// The session screens in the frame: the session list under the navigation and the session view.
import { SessionPage } from './SessionView';
import { SessionList } from './SessionList';

export const slots = {
  sidebar: SessionList,
  'page:session': SessionPage,
};
