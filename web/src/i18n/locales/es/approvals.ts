import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: 'Se requiere aprobación',
  scope: 'Ámbito',
  once: 'Una vez',
  thisTurn: 'Este turno',
  thisSession: 'Esta sesión',
  workspacePermanent: 'Espacio de trabajo (permanente)',
  allowAllServerTools: 'Permitir todas las herramientas de este servidor MCP',
  approve: 'Aprobar',
  reject: 'Rechazar',
  responseInterrupted: 'Respuesta interrumpida',
  approvalTypeToolCall: 'Llamada a herramienta',
  risk_read_only: 'Solo lectura',
  risk_low: 'Riesgo bajo',
  risk_medium: 'Riesgo medio',
  risk_high: 'Riesgo alto',
  risk_critical: 'Riesgo crítico',
  risk_unknown: 'Riesgo desconocido',
  ageJustNow: 'justo ahora',
  ageMinutes: 'hace {{count}} minutos',
  ageMinutes_one: 'hace {{count}} minuto',
  ageHours: 'hace {{count}} horas',
  ageHours_one: 'hace {{count}} hora',
  ageDays: 'hace {{count}} días',
  ageDays_one: 'hace {{count}} día',
  diffUnchangedLines: '⋯ {{count}} líneas sin cambios',
};

export default texts;
