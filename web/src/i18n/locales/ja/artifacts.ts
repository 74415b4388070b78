import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  searchArtifacts: '成果物を検索…',
  addArtifact: '成果物を追加',
  prepareArtifact: '成果物を用意',
  artifactSource: '出典:',
  noArtifacts: '成果物はまだありません',
  noArtifactsHint: '会話で使われたファイルがここに表示されます。',
  noArtifactMatches: '検索に一致する成果物はありません。',
  artifactsLoadFailed: '成果物を読み込めませんでした: {{reason}}',
  artifactPickFailed: 'ファイルダイアログを開けませんでした。',
  artifactKindImage: '画像',
  artifactKindAudio: '音声',
  artifactKindVideo: '動画',
  artifactKindDocument: 'ドキュメント',
  artifactKindArtifact: '成果物',
  automationDescription: 'ワークフローの自動化。',
  automationUnavailableTitle: '自動化はまだ利用できません',
  automationUnavailableDescription: 'Kestrune はまだワークフローを作成・実行できません。本格的なワークフロー機能が提供されると、このページが使えるようになります。',
};

export default texts;
