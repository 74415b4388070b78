// Texts of the command palette.
export const enUS: Record<string, string> = {
  paletteSearchPlaceholder: 'Search commands, sessions and agents…',
  gitStatus: 'Git Status',
  searchFiles: 'Search Files',
  sessionCategory: 'Session',
  agentCategory: 'Agent',
};

export const zhCN: Record<string, string> = {
  paletteSearchPlaceholder: '搜索命令、会话和智能体…',
  gitStatus: 'Git 状态',
  searchFiles: '搜索文件',
  sessionCategory: '会话',
  agentCategory: '智能体',
};
