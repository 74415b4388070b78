import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: 'Genehmigung erforderlich',
  scope: 'Geltungsbereich',
  once: 'Einmal',
  thisTurn: 'Diese Runde',
  thisSession: 'Diese Sitzung',
  workspacePermanent: 'Arbeitsbereich (dauerhaft)',
  allowAllServerTools: 'Alle Werkzeuge dieses MCP-Servers zulassen',
  approve: 'Genehmigen',
  reject: 'Ablehnen',
  responseInterrupted: 'Antwort unterbrochen',
  approvalTypeToolCall: 'Werkzeugaufruf',
  risk_read_only: 'Nur lesend',
  risk_low: 'Geringes Risiko',
  risk_medium: 'Mittleres Risiko',
  risk_high: 'Hohes Risiko',
  risk_critical: 'Kritisches Risiko',
  risk_unknown: 'Unbekanntes Risiko',
  ageJustNow: 'gerade eben',
  ageMinutes: 'vor {{count}} Minuten',
  ageMinutes_one: 'vor {{count}} Minute',
  ageHours: 'vor {{count}} Stunden',
  ageHours_one: 'vor {{count}} Stunde',
  ageDays: 'vor {{count}} Tagen',
  ageDays_one: 'vor {{count}} Tag',
  diffUnchangedLines: '⋯ {{count}} unveränderte Zeilen',
};

export default texts;
