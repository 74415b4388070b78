import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: 'Buscar comandos, sesiones y agentes…',
  gitStatus: 'Estado de Git',
  searchFiles: 'Buscar archivos',
  sessionCategory: 'Sesión',
  agentCategory: 'Agente',
};
export default texts;
