import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: '코드',
  copy: '복사',
  copied: '복사됨',
  openInEditor: '편집기에서 열기',
};

export default texts;
