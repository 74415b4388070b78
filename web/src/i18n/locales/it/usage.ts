import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: 'Panoramica',
  total: 'Totale',
  download: 'Scarica',
  inputTokens: 'Token di input',
  outputTokens: 'Token di output',
  callCount: 'Chiamate',
  usageCalls: '{{count}} chiamate',
  usageCalls_one: '{{count}} chiamata',
  usageChartLabel: 'Token cumulativi per modello',
  usageSessions: 'Sessioni',
  usageMessages: 'Messaggi',
  usageActiveDays: 'Giorni attivi',
  currentStreak: 'Serie attuale',
  longestStreak: 'Serie più lunga',
  daySuffix: 'g',
  peakHour: 'Ora di punta',
  favoriteModel: 'Modello preferito',
  usageTasks: ' attività',
  activityGridLabel: 'Sessioni avviate nel tempo',
  noUsageYet: 'Nessun utilizzo in questo periodo.',
  usageUnavailable: 'I dati di utilizzo non sono disponibili al momento.',
  localUsageNote: 'Calcolato dalla cronologia locale delle sessioni.',
  usageNoModelData: 'Nessun utilizzo di modelli registrato in questo periodo.',
};

export default texts;
