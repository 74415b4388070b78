import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: 'Pesquisar artefatos…',
  addArtifact: 'Adicionar artefato',
  prepareArtifact: 'Preparar artefato',
  artifactSource: 'De',
  noArtifacts: 'Nenhum artefato ainda',
  noArtifactsHint: 'Os arquivos usados nas conversas aparecerão aqui.',
  noArtifactMatches: 'Nenhum artefato corresponde à sua pesquisa.',
  artifactsLoadFailed: 'Não foi possível ler os artefatos: {{reason}}',
  artifactPickFailed: 'Não foi possível abrir a caixa de diálogo de arquivos.',
  artifactKindImage: 'Imagem',
  artifactKindAudio: 'Áudio',
  artifactKindVideo: 'Vídeo',
  artifactKindDocument: 'Documento',
  artifactKindArtifact: 'Artefato',
  automationDescription: 'Automação de fluxos de trabalho.',
  automationUnavailableTitle: 'A automação ainda não está disponível',
  automationUnavailableDescription: 'O Kestrune ainda não pode criar nem executar fluxos de trabalho. Esta página será liberada quando o suporte real a fluxos de trabalho for lançado.',
};

export default texts;
