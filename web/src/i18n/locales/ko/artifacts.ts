import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: '산출물 검색…',
  addArtifact: '산출물 추가',
  prepareArtifact: '산출물 준비',
  artifactSource: '출처:',
  noArtifacts: '아직 산출물이 없습니다',
  noArtifactsHint: '대화에서 사용한 파일이 여기에 표시됩니다.',
  noArtifactMatches: '검색과 일치하는 산출물이 없습니다.',
  artifactsLoadFailed: '산출물을 읽을 수 없습니다: {{reason}}',
  artifactPickFailed: '파일 대화 상자를 열 수 없습니다.',
  artifactKindImage: '이미지',
  artifactKindAudio: '오디오',
  artifactKindVideo: '동영상',
  artifactKindDocument: '문서',
  artifactKindArtifact: '산출물',
  automationDescription: '워크플로 자동화.',
  automationUnavailableTitle: '자동화는 아직 사용할 수 없습니다',
  automationUnavailableDescription: 'Kestrune은 아직 워크플로를 만들거나 실행할 수 없습니다. 실제 워크플로 지원이 출시되면 이 페이지가 열립니다.',
};

export default texts;
