import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: '程式碼',
  copy: '複製',
  copied: '已複製',
  openInEditor: '在編輯器中開啟',
};

export default texts;
