import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: 'Approbation requise',
  scope: 'Portée',
  once: 'Une fois',
  thisTurn: 'Ce tour',
  thisSession: 'Cette session',
  workspacePermanent: 'Espace de travail (permanent)',
  allowAllServerTools: 'Autoriser tous les outils de ce serveur MCP',
  approve: 'Approuver',
  reject: 'Refuser',
  responseInterrupted: 'Réponse interrompue',
  approvalTypeToolCall: 'Appel d’outil',
  risk_read_only: 'Lecture seule',
  risk_low: 'Risque faible',
  risk_medium: 'Risque moyen',
  risk_high: 'Risque élevé',
  risk_critical: 'Risque critique',
  risk_unknown: 'Risque inconnu',
  ageJustNow: 'à l’instant',
  ageMinutes: 'il y a {{count}} minutes',
  ageMinutes_one: 'il y a {{count}} minute',
  ageHours: 'il y a {{count}} heures',
  ageHours_one: 'il y a {{count}} heure',
  ageDays: 'il y a {{count}} jours',
  ageDays_one: 'il y a {{count}} jour',
  diffUnchangedLines: '⋯ {{count}} lignes inchangées',
};

export default texts;
