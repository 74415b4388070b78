import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: '概覽',
  total: '總計',
  download: '下載',
  inputTokens: '輸入權杖',
  outputTokens: '輸出權杖',
  callCount: '呼叫次數',
  usageCalls: '{{count}} 次呼叫',
  usageCalls_one: '{{count}} 次呼叫',
  usageChartLabel: '各模型累計權杖',
  usageSessions: '工作階段',
  usageMessages: '訊息',
  usageActiveDays: '活躍天數',
  currentStreak: '目前連續',
  longestStreak: '最長連續',
  daySuffix: '天',
  peakHour: '尖峰時段',
  favoriteModel: '最常用模型',
  usageTasks: ' 個任務',
  activityGridLabel: '隨時間開始的工作階段',
  noUsageYet: '此範圍內沒有用量。',
  usageUnavailable: '目前無法讀取用量資料。',
  localUsageNote: '根據本機工作階段記錄計算。',
  usageNoModelData: '此範圍內沒有記錄到模型用量。',
};

export default texts;
