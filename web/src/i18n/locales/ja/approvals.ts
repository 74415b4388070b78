import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: '承認が必要です',
  scope: '範囲',
  once: '今回のみ',
  thisTurn: 'このターン',
  thisSession: 'このセッション',
  workspacePermanent: 'ワークスペース（永続）',
  allowAllServerTools: 'この MCP サーバーのすべてのツールを許可',
  approve: '承認',
  reject: '拒否',
  responseInterrupted: '応答が中断されました',
  approvalTypeToolCall: 'ツール呼び出し',
  risk_read_only: '読み取り専用',
  risk_low: '低リスク',
  risk_medium: '中リスク',
  risk_high: '高リスク',
  risk_critical: '重大なリスク',
  risk_unknown: '不明なリスク',
  ageJustNow: 'たった今',
  ageMinutes: '{{count}} 分前',
  ageMinutes_one: '{{count}} 分前',
  ageHours: '{{count}} 時間前',
  ageHours_one: '{{count}} 時間前',
  ageDays: '{{count}} 日前',
  ageDays_one: '{{count}} 日前',
  diffUnchangedLines: '⋯ 変更のない {{count}} 行',
};

export default texts;
