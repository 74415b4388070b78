import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: 'Approvazione richiesta',
  scope: 'Ambito',
  once: 'Una volta',
  thisTurn: 'Questo turno',
  thisSession: 'Questa sessione',
  workspacePermanent: 'Area di lavoro (permanente)',
  allowAllServerTools: 'Consenti tutti gli strumenti di questo server MCP',
  approve: 'Approva',
  reject: 'Rifiuta',
  responseInterrupted: 'Risposta interrotta',
  approvalTypeToolCall: 'Chiamata di strumento',
  risk_read_only: 'Sola lettura',
  risk_low: 'Rischio basso',
  risk_medium: 'Rischio medio',
  risk_high: 'Rischio alto',
  risk_critical: 'Rischio critico',
  risk_unknown: 'Rischio sconosciuto',
  ageJustNow: 'proprio ora',
  ageMinutes: '{{count}} minuti fa',
  ageMinutes_one: '{{count}} minuto fa',
  ageHours: '{{count}} ore fa',
  ageHours_one: '{{count}} ora fa',
  ageDays: '{{count}} giorni fa',
  ageDays_one: '{{count}} giorno fa',
  diffUnchangedLines: '⋯ {{count}} righe invariate',
};

export default texts;
