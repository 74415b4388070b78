import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  skillsDescription: 'ワークスペースのスキル。',
  uploadSkill: 'スキルをアップロード',
  skillUploadHint: 'アップロードしたスキルはローカルに保存され、有効にするまでは無効のままです。',
  skillPermissionHint: 'スキルを有効にする前に権限を確認してください。ユーザーがアップロードしたスキルは、インポート前に検証されます。',
  skillPermissionRisk: 'このスキルには、ネットワークへのアクセス、シェルの実行、環境変数内のシークレットの読み取りを行う可能性のあるコマンドが含まれています。有効にする前に確認してください。',
  enabled: '有効',
  enableSkill: '有効にする',
  disableSkill: '無効にする',
  source: '提供元',
  userUpload: 'ユーザーのアップロード',
  uninstall: 'アンインストール',
  confirmUninstall: 'このスキルとそのローカルファイルを削除しますか？',
  skillFileRequired: 'SKILL.md という名前のファイルを選択してください。',
  skillParserError: '解析エラー: SKILL.md には Markdown の見出しと本文が必要です。',
};

export default texts;
