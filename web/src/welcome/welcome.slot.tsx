// The start pages in the frame: the welcome page (a first message and the recent work) and the
// projects page (every registered folder).
import { ProjectsPage } from './ProjectsPage';
import { WelcomePage } from './WelcomePage';

export const slots = {
  'page:welcome': WelcomePage,
  'page:projects': ProjectsPage,
};
