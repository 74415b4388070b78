// Texts of the skills screen.
export const enUS: Record<string, string> = {
  skillsDescription: 'Workspace skills.',
  uploadSkill: 'Upload skill',
  skillUploadHint: 'Uploaded skills are stored locally and remain disabled until you enable them.',
  skillPermissionHint: 'Review permissions before enabling a skill. User-uploaded skills are validated before import.',
  skillPermissionRisk:
    'This skill contains commands that may access the network, execute a shell or read environment secrets. Review it before enabling.',
  enabled: 'Enabled',
  enableSkill: 'Enable',
  disableSkill: 'Disable',
  source: 'Source',
  userUpload: 'User upload',
  uninstall: 'Uninstall',
  confirmUninstall: 'Remove this skill and its local files?',
  skillFileRequired: 'Select a file named SKILL.md.',
  skillParserError: 'Parser error: SKILL.md must contain a markdown heading and content.',
};

export const zhCN: Record<string, string> = {
  skillsDescription: '工作区技能。',
  uploadSkill: '上传技能',
  skillUploadHint: '上传的技能保存在本机，启用之前保持停用。',
  skillPermissionHint: '启用技能前请检查它的权限。用户上传的技能在导入前会经过校验。',
  skillPermissionRisk: '此技能包含可能访问网络、执行命令或读取环境变量中密钥的指令。启用前请先检查。',
  enabled: '已启用',
  enableSkill: '启用',
  disableSkill: '停用',
  source: '来源',
  userUpload: '用户上传',
  uninstall: '卸载',
  confirmUninstall: '移除此技能及其本地文件？',
  skillFileRequired: '请选择名为 SKILL.md 的文件。',
  skillParserError: '解析失败：SKILL.md 必须包含 Markdown 标题和正文。',
};
