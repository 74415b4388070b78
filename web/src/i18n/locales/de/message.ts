import type { Dictionary } from '../../dictionaries';

const texts: Dictionary = {
  code: 'Code',
  copy: 'Kopieren',
  copied: 'Kopiert',
  openInEditor: 'Im Editor öffnen',
};

export default texts;
