// Texts of the approval cards and interrupted work.
export const enUS: Record<string, string> = {
  approvalRequired: 'Approval required',
  scope: 'Scope',
  once: 'Once',
  thisTurn: 'This turn',
  thisSession: 'This session',
  workspacePermanent: 'Workspace (permanent)',
  allowAllServerTools: 'Allow all tools from this MCP server',
  approve: 'Approve',
  reject: 'Reject',
  responseInterrupted: 'Response interrupted',
};

export const zhCN: Record<string, string> = {
  approvalRequired: '需要批准',
  scope: '范围',
  once: '仅一次',
  thisTurn: '本轮',
  thisSession: '本会话',
  workspacePermanent: '工作区（永久）',
  allowAllServerTools: '允许此 MCP 服务器的所有工具',
  approve: '批准',
  reject: '拒绝',
  responseInterrupted: '响应已中断',
};
