import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  overview: '개요',
  total: '합계',
  download: '다운로드',
  inputTokens: '입력 토큰',
  outputTokens: '출력 토큰',
  callCount: '호출 횟수',
  usageCalls: '호출 {{count}}회',
  usageCalls_one: '호출 {{count}}회',
  usageChartLabel: '모델별 누적 토큰',
  usageSessions: '세션',
  usageMessages: '메시지',
  usageActiveDays: '활동한 날',
  currentStreak: '현재 연속 기록',
  longestStreak: '최장 연속 기록',
  daySuffix: '일',
  peakHour: '가장 활발한 시간',
  favoriteModel: '가장 많이 쓴 모델',
  usageTasks: '개 작업',
  activityGridLabel: '시간에 따른 세션 시작 수',
  noUsageYet: '이 기간에는 사용량이 없습니다.',
  usageUnavailable: '지금은 사용량 데이터를 읽을 수 없습니다.',
  localUsageNote: '로컬 세션 기록으로 계산했습니다.',
  usageNoModelData: '이 기간에 기록된 모델 사용량이 없습니다.',
};

export default texts;
