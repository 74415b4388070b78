import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: '搜尋指令、工作階段和代理…',
  gitStatus: 'Git 狀態',
  searchFiles: '搜尋檔案',
  sessionCategory: '工作階段',
  agentCategory: '代理',
};

export default texts;
