import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: 'コード',
  copy: 'コピー',
  copied: 'コピーしました',
  openInEditor: 'エディターで開く',
};

export default texts;
