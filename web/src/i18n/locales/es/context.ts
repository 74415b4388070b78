import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: 'truncados',
  contextWindow: 'Ventana de contexto',
  estimatedBreakdown: 'Desglose estimado',
  messagesTokens: 'Mensajes',
  systemToolsTokens: 'Herramientas del sistema',
  systemPromptTokens: 'Prompt del sistema',
  skillsTokens: 'Habilidades',
  projectContextTokens: 'Contexto del proyecto',
  freeSpace: 'Espacio libre',
  compactedSummary: 'Resumen compactado',
  truncatedItems: '{{count}} truncados',
};

export default texts;
