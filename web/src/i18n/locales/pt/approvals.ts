import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: 'Aprovação necessária',
  scope: 'Escopo',
  once: 'Uma vez',
  thisTurn: 'Este turno',
  thisSession: 'Esta sessão',
  workspacePermanent: 'Espaço de trabalho (permanente)',
  allowAllServerTools: 'Permitir todas as ferramentas deste servidor MCP',
  approve: 'Aprovar',
  reject: 'Rejeitar',
  responseInterrupted: 'Resposta interrompida',
  approvalTypeToolCall: 'Chamada de ferramenta',
  risk_read_only: 'Somente leitura',
  risk_low: 'Risco baixo',
  risk_medium: 'Risco médio',
  risk_high: 'Risco alto',
  risk_critical: 'Risco crítico',
  risk_unknown: 'Risco desconhecido',
  ageJustNow: 'agora mesmo',
  ageMinutes: 'há {{count}} minutos',
  ageMinutes_one: 'há {{count}} minuto',
  ageHours: 'há {{count}} horas',
  ageHours_one: 'há {{count}} hora',
  ageDays: 'há {{count}} dias',
  ageDays_one: 'há {{count}} dia',
  diffUnchangedLines: '⋯ {{count}} linhas inalteradas',
};

export default texts;
