import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  truncated: '切り詰め済み',
  contextWindow: 'コンテキストウィンドウ',
  estimatedBreakdown: '推定の内訳',
  messagesTokens: 'メッセージ',
  systemToolsTokens: 'システムツール',
  systemPromptTokens: 'システムプロンプト',
  skillsTokens: 'スキル',
  projectContextTokens: 'プロジェクトのコンテキスト',
  freeSpace: '空き容量',
  compactedSummary: '圧縮された要約',
  truncatedItems: '{{count}} 件切り詰め',
};

export default texts;
