import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: '명령, 세션, 에이전트 검색…',
  gitStatus: 'Git 상태',
  searchFiles: '파일 검색',
  sessionCategory: '세션',
  agentCategory: '에이전트',
};

export default texts;
