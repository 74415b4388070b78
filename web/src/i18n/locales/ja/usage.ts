import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: '概要',
  total: '合計',
  download: 'ダウンロード',
  inputTokens: '入力トークン',
  outputTokens: '出力トークン',
  callCount: '呼び出し回数',
  usageCalls: '{{count}} 回の呼び出し',
  usageCalls_one: '{{count}} 回の呼び出し',
  usageChartLabel: 'モデル別の累積トークン',
  usageSessions: 'セッション',
  usageMessages: 'メッセージ',
  usageActiveDays: 'アクティブな日数',
  currentStreak: '現在の連続日数',
  longestStreak: '最長の連続日数',
  daySuffix: '日',
  peakHour: 'ピーク時間帯',
  favoriteModel: 'よく使うモデル',
  usageTasks: ' 件のタスク',
  activityGridLabel: 'セッション開始数の推移',
  noUsageYet: 'この期間の使用量はありません。',
  usageUnavailable: '現在、使用量データを読み込めません。',
  localUsageNote: 'ローカルのセッション履歴から算出しています。',
  usageNoModelData: 'この期間に記録されたモデルの使用量はありません。',
};

export default texts;
