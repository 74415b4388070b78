import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: 'truncados',
  contextWindow: 'Janela de contexto',
  estimatedBreakdown: 'Distribuição estimada',
  messagesTokens: 'Mensagens',
  systemToolsTokens: 'Ferramentas do sistema',
  systemPromptTokens: 'Prompt do sistema',
  skillsTokens: 'Habilidades',
  projectContextTokens: 'Contexto do projeto',
  freeSpace: 'Espaço livre',
  compactedSummary: 'Resumo compactado',
  truncatedItems: '{{count}} truncados',
};

export default texts;
