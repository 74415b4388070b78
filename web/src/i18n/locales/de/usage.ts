import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: 'Übersicht',
  total: 'Gesamt',
  download: 'Herunterladen',
  inputTokens: 'Eingabe-Tokens',
  outputTokens: 'Ausgabe-Tokens',
  callCount: 'Aufrufe',
  usageCalls: '{{count}} Aufrufe',
  usageCalls_one: '{{count}} Aufruf',
  usageChartLabel: 'Kumulierte Tokens nach Modell',
  usageSessions: 'Sitzungen',
  usageMessages: 'Nachrichten',
  usageActiveDays: 'Aktive Tage',
  currentStreak: 'Aktuelle Serie',
  longestStreak: 'Längste Serie',
  daySuffix: 'T',
  peakHour: 'Spitzenstunde',
  favoriteModel: 'Lieblingsmodell',
  usageTasks: ' Aufgaben',
  activityGridLabel: 'Gestartete Sitzungen im Zeitverlauf',
  noUsageYet: 'Keine Nutzung in diesem Zeitraum.',
  usageUnavailable: 'Nutzungsdaten sind gerade nicht verfügbar.',
  localUsageNote: 'Aus dem lokalen Sitzungsverlauf berechnet.',
  usageNoModelData: 'In diesem Zeitraum wurde keine Modellnutzung erfasst.',
};

export default texts;
