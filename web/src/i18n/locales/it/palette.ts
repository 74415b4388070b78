import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: 'Cerca comandi, sessioni e agenti…',
  gitStatus: 'Stato Git',
  searchFiles: 'Cerca nei file',
  sessionCategory: 'Sessione',
  agentCategory: 'Agente',
};
export default texts;
