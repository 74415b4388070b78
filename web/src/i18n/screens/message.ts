// Message text renderer texts.
export const enUS: Record<string, string> = {
  code: 'Code',
  copy: 'Copy',
  copied: 'Copied',
  openInEditor: 'Open in editor',
};

export const zhCN: Record<string, string> = {
  code: '代码',
  copy: '复制',
  copied: '已复制',
  openInEditor: '在编辑器中打开',
};
