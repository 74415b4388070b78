import { ModelsPage } from './ModelsPage';

export const slots = { 'page:models': ModelsPage };
