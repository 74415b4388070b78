import { ModelSettingsOverlay } from './ModelSettingsOverlay';
import { ModelsPage } from './ModelsPage';

export const slots = { 'page:models': ModelsPage, overlay: ModelSettingsOverlay };
