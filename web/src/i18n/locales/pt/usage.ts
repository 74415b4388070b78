import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: 'Visão geral',
  total: 'Total',
  download: 'Baixar',
  inputTokens: 'Tokens de entrada',
  outputTokens: 'Tokens de saída',
  callCount: 'Chamadas',
  usageCalls: '{{count}} chamadas',
  usageCalls_one: '{{count}} chamada',
  usageChartLabel: 'Tokens acumulados por modelo',
  usageSessions: 'Sessões',
  usageMessages: 'Mensagens',
  usageActiveDays: 'Dias ativos',
  currentStreak: 'Sequência atual',
  longestStreak: 'Maior sequência',
  daySuffix: 'd',
  peakHour: 'Horário de pico',
  favoriteModel: 'Modelo favorito',
  usageTasks: ' tarefas',
  activityGridLabel: 'Sessões iniciadas ao longo do tempo',
  noUsageYet: 'Nenhum uso neste período.',
  usageUnavailable: 'Os dados de uso não estão disponíveis no momento.',
  localUsageNote: 'Calculado com base no histórico local de sessões.',
  usageNoModelData: 'Nenhum uso de modelo registrado neste período.',
};

export default texts;
