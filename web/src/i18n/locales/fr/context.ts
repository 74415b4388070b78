import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: 'tronqués',
  contextWindow: 'Fenêtre de contexte',
  estimatedBreakdown: 'Répartition estimée',
  messagesTokens: 'Messages',
  systemToolsTokens: 'Outils système',
  systemPromptTokens: 'Prompt système',
  skillsTokens: 'Compétences',
  projectContextTokens: 'Contexte du projet',
  freeSpace: 'Espace libre',
  compactedSummary: 'Résumé compacté',
  truncatedItems: '{{count}} tronqués',
};

export default texts;
