import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: 'Pesquisar comandos, sessões e agentes…',
  gitStatus: 'Status do Git',
  searchFiles: 'Pesquisar arquivos',
  sessionCategory: 'Sessão',
  agentCategory: 'Agente',
};
export default texts;
