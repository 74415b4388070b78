import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: 'Vue d’ensemble',
  total: 'Total',
  download: 'Télécharger',
  inputTokens: 'Jetons d’entrée',
  outputTokens: 'Jetons de sortie',
  callCount: 'Appels',
  usageCalls: '{{count}} appels',
  usageCalls_one: '{{count}} appel',
  usageChartLabel: 'Jetons cumulés par modèle',
  usageSessions: 'Sessions',
  usageMessages: 'Messages',
  usageActiveDays: 'Jours actifs',
  currentStreak: 'Série actuelle',
  longestStreak: 'Plus longue série',
  daySuffix: 'j',
  peakHour: 'Heure de pointe',
  favoriteModel: 'Modèle préféré',
  usageTasks: ' tâches',
  activityGridLabel: 'Sessions démarrées au fil du temps',
  noUsageYet: 'Aucune utilisation sur cette période.',
  usageUnavailable: 'Les données d’utilisation sont indisponibles pour le moment.',
  localUsageNote: 'Calculé à partir de l’historique local des sessions.',
  usageNoModelData: 'Aucune utilisation de modèle enregistrée sur cette période.',
};

export default texts;
