import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: 'gekürzt',
  contextWindow: 'Kontextfenster',
  estimatedBreakdown: 'Geschätzte Aufteilung',
  messagesTokens: 'Nachrichten',
  systemToolsTokens: 'Systemwerkzeuge',
  systemPromptTokens: 'Systemprompt',
  skillsTokens: 'Skills',
  projectContextTokens: 'Projektkontext',
  freeSpace: 'Freier Platz',
  compactedSummary: 'Komprimierte Zusammenfassung',
  truncatedItems: '{{count}} gekürzt',
};

export default texts;
