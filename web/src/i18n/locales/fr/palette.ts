import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: 'Rechercher des commandes, des sessions et des agents…',
  gitStatus: 'État Git',
  searchFiles: 'Rechercher dans les fichiers',
  sessionCategory: 'Session',
  agentCategory: 'Agent',
};
export default texts;
