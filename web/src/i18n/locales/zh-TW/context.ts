import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: '已截斷',
  contextWindow: '上下文視窗',
  estimatedBreakdown: '估算明細',
  messagesTokens: '訊息',
  systemToolsTokens: '系統工具',
  systemPromptTokens: '系統提示詞',
  skillsTokens: '技能',
  projectContextTokens: '專案上下文',
  freeSpace: '可用空間',
  compactedSummary: '已壓縮摘要',
  truncatedItems: '{{count}} 項已截斷',
};

export default texts;
