import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: 'Buscar artefactos…',
  addArtifact: 'Añadir artefacto',
  prepareArtifact: 'Preparar artefacto',
  artifactSource: 'De',
  noArtifacts: 'Aún no hay artefactos',
  noArtifactsHint: 'Los archivos usados en las conversaciones aparecerán aquí.',
  noArtifactMatches: 'Ningún artefacto coincide con su búsqueda.',
  artifactsLoadFailed: 'No se pudieron leer los artefactos: {{reason}}',
  artifactPickFailed: 'No se pudo abrir el cuadro de diálogo de archivos.',
  artifactKindImage: 'Imagen',
  artifactKindAudio: 'Audio',
  artifactKindVideo: 'Vídeo',
  artifactKindDocument: 'Documento',
  artifactKindArtifact: 'Artefacto',
  automationDescription: 'Automatización de flujos de trabajo.',
  automationUnavailableTitle: 'La automatización aún no está disponible',
  automationUnavailableDescription: 'Kestrune todavía no puede crear ni ejecutar flujos de trabajo. Esta página se desbloqueará cuando llegue la compatibilidad real con flujos de trabajo.',
};

export default texts;
