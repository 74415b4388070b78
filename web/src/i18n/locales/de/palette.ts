import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: 'Befehle, Sitzungen und Agenten suchen…',
  gitStatus: 'Git-Status',
  searchFiles: 'Dateien durchsuchen',
  sessionCategory: 'Sitzung',
  agentCategory: 'Agent',
};
export default texts;
