import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  paletteSearchPlaceholder: 'コマンド、セッション、エージェントを検索…',
  gitStatus: 'Git ステータス',
  searchFiles: 'ファイルを検索',
  sessionCategory: 'セッション',
  agentCategory: 'エージェント',
};

export default texts;
