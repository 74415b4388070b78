// The artifacts and automation pages in the frame.
import { ArtifactsPage } from './ArtifactsPage';
import { AutomationPage } from './AutomationPage';

export const slots = {
  'page:artifacts': ArtifactsPage,
  'page:automation': AutomationPage,
};
