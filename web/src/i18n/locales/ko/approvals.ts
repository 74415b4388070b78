import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  approvalRequired: '승인 필요',
  scope: '범위',
  once: '이번 한 번',
  thisTurn: '이번 턴',
  thisSession: '이 세션',
  workspacePermanent: '작업 영역(영구)',
  allowAllServerTools: '이 MCP 서버의 모든 도구 허용',
  approve: '승인',
  reject: '거부',
  responseInterrupted: '응답이 중단되었습니다',
  approvalTypeToolCall: '도구 호출',
  risk_read_only: '읽기 전용',
  risk_low: '낮은 위험',
  risk_medium: '중간 위험',
  risk_high: '높은 위험',
  risk_critical: '심각한 위험',
  risk_unknown: '알 수 없는 위험',
  ageJustNow: '방금',
  ageMinutes: '{{count}}분 전',
  ageMinutes_one: '{{count}}분 전',
  ageHours: '{{count}}시간 전',
  ageHours_one: '{{count}}시간 전',
  ageDays: '{{count}}일 전',
  ageDays_one: '{{count}}일 전',
  diffUnchangedLines: '⋯ 변경 없는 {{count}}줄',
};

export default texts;
