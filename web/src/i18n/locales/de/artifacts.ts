import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: 'Artefakte durchsuchen…',
  addArtifact: 'Artefakt hinzufügen',
  prepareArtifact: 'Artefakt vorbereiten',
  artifactSource: 'Aus',
  noArtifacts: 'Noch keine Artefakte',
  noArtifactsHint: 'Dateien, die in Unterhaltungen verwendet werden, erscheinen hier.',
  noArtifactMatches: 'Keine Artefakte entsprechen Ihrer Suche.',
  artifactsLoadFailed: 'Die Artefakte konnten nicht gelesen werden: {{reason}}',
  artifactPickFailed: 'Der Dateidialog konnte nicht geöffnet werden.',
  artifactKindImage: 'Bild',
  artifactKindAudio: 'Audio',
  artifactKindVideo: 'Video',
  artifactKindDocument: 'Dokument',
  artifactKindArtifact: 'Artefakt',
  automationDescription: 'Workflow-Automatisierung.',
  automationUnavailableTitle: 'Automatisierung ist noch nicht verfügbar',
  automationUnavailableDescription: 'Kestrune kann noch keine Workflows erstellen oder ausführen. Diese Seite wird freigeschaltet, sobald echte Workflow-Unterstützung verfügbar ist.',
};

export default texts;
