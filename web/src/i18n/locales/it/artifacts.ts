import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: 'Cerca artefatti…',
  addArtifact: 'Aggiungi artefatto',
  prepareArtifact: 'Prepara artefatto',
  artifactSource: 'Da',
  noArtifacts: 'Nessun artefatto',
  noArtifactsHint: 'I file usati nelle conversazioni appariranno qui.',
  noArtifactMatches: 'Nessun artefatto corrisponde alla ricerca.',
  artifactsLoadFailed: 'Impossibile leggere gli artefatti: {{reason}}',
  artifactPickFailed: 'Impossibile aprire la finestra di selezione file.',
  artifactKindImage: 'Immagine',
  artifactKindAudio: 'Audio',
  artifactKindVideo: 'Video',
  artifactKindDocument: 'Documento',
  artifactKindArtifact: 'Artefatto',
  automationDescription: 'Automazione dei flussi di lavoro.',
  automationUnavailableTitle: 'L’automazione non è ancora disponibile',
  automationUnavailableDescription: 'Kestrune non può ancora creare né eseguire flussi di lavoro. Questa pagina verrà sbloccata quando arriverà il supporto effettivo ai flussi di lavoro.',
};

export default texts;
