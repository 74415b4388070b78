import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: '잘림',
  contextWindow: '컨텍스트 창',
  estimatedBreakdown: '예상 내역',
  messagesTokens: '메시지',
  systemToolsTokens: '시스템 도구',
  systemPromptTokens: '시스템 프롬프트',
  skillsTokens: '스킬',
  projectContextTokens: '프로젝트 컨텍스트',
  freeSpace: '남은 공간',
  compactedSummary: '압축된 요약',
  truncatedItems: '{{count}}개 잘림',
};

export default texts;
