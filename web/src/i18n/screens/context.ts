// Texts of the context meter and compaction.
export const enUS: Record<string, string> = {
  truncated: 'truncated',
  contextWindow: 'Context window',
  estimatedBreakdown: 'Estimated breakdown',
  messagesTokens: 'Messages',
  systemToolsTokens: 'System tools',
  systemPromptTokens: 'System prompt',
  skillsTokens: 'Skills',
  projectContextTokens: 'Project context',
  freeSpace: 'Free space',
  compactedSummary: 'Compacted summary',
  truncatedItems: '{{count}} truncated',
};

export const zhCN: Record<string, string> = {
  truncated: '已截断',
  contextWindow: '上下文窗口',
  estimatedBreakdown: '估算明细',
  messagesTokens: '消息',
  systemToolsTokens: '系统工具',
  systemPromptTokens: '系统提示词',
  skillsTokens: '技能',
  projectContextTokens: '项目上下文',
  freeSpace: '可用空间',
  compactedSummary: '已压缩摘要',
  truncatedItems: '{{count}} 项已截断',
};
