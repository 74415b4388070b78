import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: 'Resumen',
  total: 'Total',
  download: 'Descargar',
  inputTokens: 'Tokens de entrada',
  outputTokens: 'Tokens de salida',
  callCount: 'Llamadas',
  usageCalls: '{{count}} llamadas',
  usageCalls_one: '{{count}} llamada',
  usageChartLabel: 'Tokens acumulados por modelo',
  usageSessions: 'Sesiones',
  usageMessages: 'Mensajes',
  usageActiveDays: 'Días activos',
  currentStreak: 'Racha actual',
  longestStreak: 'Racha más larga',
  daySuffix: 'd',
  peakHour: 'Hora punta',
  favoriteModel: 'Modelo favorito',
  usageTasks: ' tareas',
  activityGridLabel: 'Sesiones iniciadas a lo largo del tiempo',
  noUsageYet: 'No hay uso en este periodo.',
  usageUnavailable: 'Los datos de uso no están disponibles ahora mismo.',
  localUsageNote: 'Calculado a partir del historial local de sesiones.',
  usageNoModelData: 'No hay uso de modelos registrado en este periodo.',
};

export default texts;
