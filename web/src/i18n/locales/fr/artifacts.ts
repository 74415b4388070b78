import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: 'Rechercher des artefacts…',
  addArtifact: 'Ajouter un artefact',
  prepareArtifact: 'Préparer un artefact',
  artifactSource: 'Depuis',
  noArtifacts: 'Aucun artefact pour l’instant',
  noArtifactsHint: 'Les fichiers utilisés dans les conversations apparaîtront ici.',
  noArtifactMatches: 'Aucun artefact ne correspond à votre recherche.',
  artifactsLoadFailed: 'Impossible de lire les artefacts : {{reason}}',
  artifactPickFailed: 'Impossible d’ouvrir la boîte de dialogue de fichier.',
  artifactKindImage: 'Image',
  artifactKindAudio: 'Audio',
  artifactKindVideo: 'Vidéo',
  artifactKindDocument: 'Document',
  artifactKindArtifact: 'Artefact',
  automationDescription: 'Automatisation des workflows.',
  automationUnavailableTitle: 'L’automatisation n’est pas encore disponible',
  automationUnavailableDescription: 'Kestrune ne peut pas encore créer ni exécuter de workflows. Cette page sera débloquée dès que la prise en charge réelle des workflows sera disponible.',
};

export default texts;
