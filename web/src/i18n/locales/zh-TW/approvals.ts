import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: '需要批准',
  scope: '範圍',
  once: '僅一次',
  thisTurn: '本輪',
  thisSession: '本工作階段',
  workspacePermanent: '工作區（永久）',
  allowAllServerTools: '允許此 MCP 伺服器的所有工具',
  approve: '批准',
  reject: '拒絕',
  responseInterrupted: '回應已中斷',
  approvalTypeToolCall: '工具呼叫',
  risk_read_only: '唯讀',
  risk_low: '低風險',
  risk_medium: '中風險',
  risk_high: '高風險',
  risk_critical: '嚴重風險',
  risk_unknown: '未知風險',
  ageJustNow: '剛剛',
  ageMinutes: '{{count}} 分鐘前',
  ageMinutes_one: '{{count}} 分鐘前',
  ageHours: '{{count}} 小時前',
  ageHours_one: '{{count}} 小時前',
  ageDays: '{{count}} 天前',
  ageDays_one: '{{count}} 天前',
  diffUnchangedLines: '⋯ {{count}} 行未變更',
};

export default texts;
