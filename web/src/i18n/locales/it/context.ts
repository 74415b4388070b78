import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: 'troncati',
  contextWindow: 'Finestra di contesto',
  estimatedBreakdown: 'Ripartizione stimata',
  messagesTokens: 'Messaggi',
  systemToolsTokens: 'Strumenti di sistema',
  systemPromptTokens: 'Prompt di sistema',
  skillsTokens: 'Skill',
  projectContextTokens: 'Contesto del progetto',
  freeSpace: 'Spazio libero',
  compactedSummary: 'Riepilogo compattato',
  truncatedItems: '{{count}} troncati',
};

export default texts;
