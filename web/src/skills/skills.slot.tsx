import { SkillsPage } from './SkillsPanel';

export const slots = { 'page:skills': SkillsPage };
